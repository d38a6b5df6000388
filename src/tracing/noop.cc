#include "tracing/tracer.h"

namespace cv::tracing {

namespace {

class NoopTracer final : public Tracer {
 public:
  std::pair<Context, SpanPtr> Start(const Context& ctx, std::string_view,
                                    SpanStartOptions options) override {
    // A span context that is already carried is passed on as it is, so injection downstream
    // still sees the incoming trace.
    SpanPtr span;
    if (const SpanPtr* parent = SpanPtrFromContext(ctx); parent && !options.new_root) {
      span = (*parent)->IsRecording() ? NewNonRecordingSpan((*parent)->GetSpanContext()) : *parent;
    } else {
      span = NewNonRecordingSpan(SpanContext());
    }
    Context out = ContextWithSpan(ctx, span);
    return {std::move(out), std::move(span)};
  }
};

class NoopTracerProvider final : public TracerProvider {
 public:
  std::shared_ptr<Tracer> GetTracer(std::string_view, std::string_view) override { return tracer_; }
  Status ForceFlush(const Context&) override { return Ok(); }
  Status Shutdown(const Context&) override { return Ok(); }

 private:
  std::shared_ptr<Tracer> tracer_ = std::make_shared<NoopTracer>();
};

}  // namespace

std::shared_ptr<TracerProvider> NewNoopTracerProvider() {
  return std::make_shared<NoopTracerProvider>();
}

}  // namespace cv::tracing
