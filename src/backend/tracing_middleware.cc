/*
 * Wraps each call that reaches `around` in a span: the span is started from the call's context,
 * the next handler runs under the span's context, and the outcome is recorded before the span
 * ends. The factory binds one shared tracer to every handler it wraps.
 */
#include "backend/tracing_middleware.h"

#include <string>

#include "backend/call_context.h"
#include "backend/middleware_util.h"
#include "config/tenant.h"
#include "tracing/tracing.h"

namespace cv::backend {

namespace {

class TracingMiddleware final : public UniformMiddleware<TracingMiddleware> {
 public:
  TracingMiddleware(std::shared_ptr<Handler> next, std::shared_ptr<tracing::Tracer> tracer)
      : UniformMiddleware(std::move(next)), tracer_(std::move(tracer)) {}

  // A template, so one body serves operations with different request types; each request needs a
  // PluginContext, and each result must test false on failure and offer error().
  template <class Req, class Call>
  auto around(const Context& ctx, const Req& req, const Call& call) {
    const PluginContext& pc = req.PluginContext;
    tracing::SpanStartOptions options;
    options.attributes = {{"plugin_id", pc.PluginID}, {"org_id", pc.OrgID}};
    auto [span_ctx, span] =
        tracer_->Start(ctx, "sdk." + EndpointFromContext(ctx).String(), std::move(options));
    if (pc.DataSourceInstanceSettings) {
      span->SetAttribute("datasource_name", pc.DataSourceInstanceSettings->Name);
      span->SetAttribute("datasource_uid", pc.DataSourceInstanceSettings->UID);
    }
    if (pc.User) span->SetAttribute("user", pc.User->Name);

    // Passing `span_ctx` instead of `ctx` lets work further down see this span. The result is held
    // so its status can be recorded, then returned unchanged.
    auto result = call(span_ctx);
    span->SetAttribute("request_status",
                       std::string(errsource::RequestStatusText(RequestStatusOf(result))));
    span->SetAttribute("status_source", ErrorSourceFromContext(ctx).String());
    if (!result) tracing::Error(*span, result.error());
    span->End();
    return result;
  }

 private:
  std::shared_ptr<tracing::Tracer> tracer_;
};

}  // namespace

std::shared_ptr<HandlerMiddleware> NewTracingMiddleware(std::shared_ptr<tracing::Tracer> tracer) {
  // `tracer` is copied, not moved, into each middleware, so the function can wrap several
  // handlers.
  return HandlerMiddlewareFunc([tracer = std::move(tracer)](std::shared_ptr<Handler> next) {
    return std::shared_ptr<Handler>(std::make_shared<TracingMiddleware>(std::move(next), tracer));
  });
}

void InstallTracingHooks() {
  tracing::SetTenantLookup(config::TenantFromContext);
}

}  // namespace cv::backend
