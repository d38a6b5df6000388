/*
 * Carries spans inside a Context and supplies the span that does nothing but report a SpanContext.
 * Lookups go through SpanPtrFromContext, and both a missing span and a remote parent are
 * represented by the non-recording span, so callers can treat them like any other span.
 */
#include "tracing/span.h"

namespace cv::tracing {

namespace {

struct SpanKey {
  using Type = SpanPtr;
};

class NonRecordingSpan final : public Span {
 public:
  explicit NonRecordingSpan(SpanContext sc) : sc_(std::move(sc)) {}
  SpanContext GetSpanContext() const override { return sc_; }
  bool IsRecording() const override { return false; }
  void SetAttribute(std::string_view, AttributeValue) override {}
  void AddEvent(std::string_view, Attributes, std::optional<Timestamp>) override {}
  void SetStatus(StatusCode, std::string_view) override {}
  void RecordError(const Error&) override {}
  void SetName(std::string_view) override {}
  void End(std::optional<Timestamp>) override {}

 private:
  const SpanContext sc_;
};

}  // namespace

void SetAttribute(Attributes& attrs, std::string_view key, AttributeValue value) {
  for (KeyValue& kv : attrs) {
    if (kv.key == key) {
      kv.value = std::move(value);
      return;
    }
  }
  attrs.push_back({std::string(key), std::move(value)});
}

// The result points into attrs, so adding to the vector may leave it dangling.
const AttributeValue* FindAttribute(const Attributes& attrs, std::string_view key) {
  for (const KeyValue& kv : attrs) {
    if (kv.key == key) return &kv.value;
  }
  return nullptr;
}

SpanPtr NewNonRecordingSpan(SpanContext sc) {
  return std::make_shared<NonRecordingSpan>(std::move(sc));
}

Context ContextWithSpan(const Context& ctx, SpanPtr span) {
  return ctx.WithValue<SpanKey>(std::move(span));
}

const SpanPtr* SpanPtrFromContext(const Context& ctx) {
  const SpanPtr* span = ctx.Value<SpanKey>();
  // A stored null SpanPtr counts as no span, so callers can use the span behind a non-null result
  // without another check.
  return span != nullptr && *span ? span : nullptr;
}

SpanPtr SpanFromContext(const Context& ctx) {
  if (const SpanPtr* span = SpanPtrFromContext(ctx)) return *span;
  // One instance serves all threads, since it has no state that changes.
  static const SpanPtr kInvalid = NewNonRecordingSpan(SpanContext());
  return kInvalid;
}

SpanContext SpanContextFromContext(const Context& ctx) {
  if (const SpanPtr* span = SpanPtrFromContext(ctx)) return (*span)->GetSpanContext();
  return SpanContext();
}

Context ContextWithRemoteSpanContext(const Context& ctx, SpanContext sc) {
  // Rebuilt to pass true for the remote mark. The flags are kept, so the extracted sampled bit
  // still steers a parent-based sampler.
  SpanContext remote(sc.trace_id(), sc.span_id(), sc.trace_flags(), sc.trace_state(), true);
  return ContextWithSpan(ctx, NewNonRecordingSpan(std::move(remote)));
}

}  // namespace cv::tracing
