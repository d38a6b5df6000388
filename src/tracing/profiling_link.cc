/*
 * Decorates a tracer provider: it hands out wrapping tracers, and these wrap the spans they start.
 * Starting a span stores the local root in the new context, derives profiling labels from it and
 * sets them on the thread; ending the span puts back the labels of the context it was started
 * from. Per-span state lives in the context and the span, while tracer and provider hold just a
 * pointer to what they wrap.
 */
#include "tracing/profiling_link.h"

#include <utility>

#include "profiling/labels.h"

namespace cv::tracing {

namespace {

struct RootSpanKey {
  using Type = RootSpanRecord;
};

// Behaves as the wrapped span; ending it also gives the thread back the labels it had before.
class LinkedSpan final : public Span {
 public:
  LinkedSpan(SpanPtr inner, profiling::LabelSet restore)
      : inner_(std::move(inner)), restore_(std::move(restore)) {}

  SpanContext GetSpanContext() const override { return inner_->GetSpanContext(); }
  bool IsRecording() const override { return inner_->IsRecording(); }
  void SetAttribute(std::string_view key, AttributeValue value) override {
    inner_->SetAttribute(key, std::move(value));
  }
  void AddEvent(std::string_view name, Attributes attrs, std::optional<Timestamp> at) override {
    inner_->AddEvent(name, std::move(attrs), at);
  }
  void SetStatus(StatusCode code, std::string_view description) override {
    inner_->SetStatus(code, description);
  }
  void RecordError(const Error& err) override { inner_->RecordError(err); }
  void SetName(std::string_view name) override { inner_->SetName(name); }
  void End(std::optional<Timestamp> at) override {
    inner_->End(at);
    // The labels go to the thread that calls End, so end a span on the thread that started it, and
    // nested spans innermost first.
    profiling::SetThreadLabels(restore_);
  }

 private:
  SpanPtr inner_;
  profiling::LabelSet restore_;
};

class LinkedTracer final : public Tracer {
 public:
  explicit LinkedTracer(std::shared_ptr<Tracer> inner) : inner_(std::move(inner)) {}

  std::pair<Context, SpanPtr> Start(const Context& ctx, std::string_view name,
                                    SpanStartOptions options) override {
    auto [span_ctx, span] = inner_->Start(ctx, name, std::move(options));
    const SpanContext sc = span->GetSpanContext();
    const bool sampled = sc.IsSampled();
    // With neither a name nor sampling there is nothing to label. The span goes back unwrapped and
    // leaves no root record, so a later descendant can still become the local root.
    if (!sampled && name.empty()) return {std::move(span_ctx), std::move(span)};

    const std::string span_id = sc.SpanIdHex();
    // Found by context key, not by parent id, so a span whose parent is in another process counts
    // as root here.
    const RootSpanRecord* root = span_ctx.Value<RootSpanKey>();
    const bool is_root = root == nullptr;
    if (is_root) {
      span_ctx = span_ctx.WithValue<RootSpanKey>(RootSpanRecord{span_id, std::string(name)});
      // Read back from the new context, because root is still null and the labels below need it.
      root = span_ctx.Value<RootSpanKey>();
      span->SetAttribute(kProfileIdAttribute, span_id);
    }

    profiling::LabelSet labels;
    if (!name.empty()) labels.Set("span_name", root->name);
    // The root's id even in a child span, so samples match the profile attribute set on the root.
    if (sampled) labels.Set("span_id", root->span_id);
    if (sampled && is_root) labels.Set("trace_id", sc.TraceIdHex());
    span_ctx = profiling::WithLabels(span_ctx, labels);
    profiling::SetThreadLabels(profiling::LabelsFromContext(span_ctx));

    // Restores from ctx, the caller's context; span_ctx already holds the new labels.
    auto linked = std::make_shared<LinkedSpan>(std::move(span), profiling::LabelsFromContext(ctx));
    // The context carries the linked span, so that whoever ends "the span of the context" also
    // restores the thread's labels.
    span_ctx = ContextWithSpan(span_ctx, linked);
    return {std::move(span_ctx), std::move(linked)};
  }

 private:
  std::shared_ptr<Tracer> inner_;
};

class LinkedProvider final : public TracerProvider {
 public:
  explicit LinkedProvider(std::shared_ptr<TracerProvider> wrapped) : wrapped_(std::move(wrapped)) {}
  std::shared_ptr<Tracer> GetTracer(std::string_view name, std::string_view version) override {
    return std::make_shared<LinkedTracer>(wrapped_->GetTracer(name, version));
  }
  Status ForceFlush(const Context& ctx) override { return wrapped_->ForceFlush(ctx); }
  Status Shutdown(const Context& ctx) override { return wrapped_->Shutdown(ctx); }

 private:
  std::shared_ptr<TracerProvider> wrapped_;
};

}  // namespace

const RootSpanRecord* RootSpanFromContext(const Context& ctx) {
  return ctx.Value<RootSpanKey>();
}

std::shared_ptr<TracerProvider> NewProfileLinkedTracerProvider(
    std::shared_ptr<TracerProvider> wrapped) {
  return std::make_shared<LinkedProvider>(std::move(wrapped));
}

}  // namespace cv::tracing
