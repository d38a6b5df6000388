#include "backend/metrics_middleware.h"

#include "backend/call_context.h"
#include "backend/middleware_util.h"
#include "metrics/plugin_metrics.h"

namespace cv::backend {

namespace {

class MetricsMiddleware final : public UniformMiddleware<MetricsMiddleware> {
 public:
  MetricsMiddleware(std::shared_ptr<Handler> next, std::shared_ptr<metrics::CounterVec> counter,
                    bool include_plugin_id)
      : UniformMiddleware(std::move(next)),
        counter_(std::move(counter)),
        include_plugin_id_(include_plugin_id) {}

  template <class Req, class Call>
  auto around(const Context& ctx, const Req& req, const Call& call) {
    auto result = call(ctx);
    const std::string endpoint = EndpointFromContext(ctx).String();
    const std::string_view status = errsource::RequestStatusText(RequestStatusOf(result));
    const std::string source = ErrorSourceFromContext(ctx).String();
    if (include_plugin_id_) {
      counter_->WithLabelValues({endpoint, status, source, req.PluginContext.PluginID}).Inc();
    } else {
      counter_->WithLabelValues({endpoint, status, source}).Inc();
    }
    return result;
  }

 private:
  std::shared_ptr<metrics::CounterVec> counter_;
  bool include_plugin_id_;
};

}  // namespace

std::shared_ptr<HandlerMiddleware> NewMetricsMiddleware(
    std::shared_ptr<metrics::CounterVec> counter, bool include_plugin_id) {
  // Checked while the chain is being set up, so a null counter throws here and not during a call.
  if (!counter) throw ProgrammingError("metrics middleware needs a counter");
  return HandlerMiddlewareFunc(
      [counter = std::move(counter), include_plugin_id](std::shared_ptr<Handler> next) {
        return std::shared_ptr<Handler>(
            std::make_shared<MetricsMiddleware>(std::move(next), counter, include_plugin_id));
      });
}

std::shared_ptr<HandlerMiddleware> NewMetricsMiddleware(metrics::Registry& registry,
                                                        std::string_view ns,
                                                        bool include_plugin_id) {
  // The same flag shapes the counter and the increments, which keeps the label counts equal.
  return NewMetricsMiddleware(metrics::NewPluginRequestCounter(registry, ns, include_plugin_id),
                              include_plugin_id);
}

}  // namespace cv::backend
