#include "backend/logger_middleware.h"

#include <algorithm>
#include <chrono>
#include <type_traits>

#include "backend/call_context.h"
#include "backend/middleware_util.h"
#include "tracing/span.h"
#include "tracing/span_context.h"

namespace cv::backend {

namespace {

class ContextualLoggerMiddleware final : public UniformMiddleware<ContextualLoggerMiddleware> {
 public:
  using UniformMiddleware::UniformMiddleware;

  template <class Req, class Call>
  auto around(const Context& ctx, const Req& req, const Call& call) {
    const PluginContext& pc = req.PluginContext;
    std::vector<log::Value> kv = {"pluginId", pc.PluginID, "pluginVersion", pc.PluginVersion};
    const Endpoint endpoint = EndpointFromContext(ctx);
    if (!endpoint.IsEmpty()) {
      kv.insert(kv.end(), {"endpoint", endpoint.String()});
    }
    const tracing::SpanContext span = tracing::SpanContextFromContext(ctx);
    const tracing::TraceId& trace_id = span.trace_id();
    // An all-zero trace id means there is no valid trace, so no traceId is logged.
    if (std::any_of(trace_id.begin(), trace_id.end(), [](uint8_t b) { return b != 0; })) {
      kv.insert(kv.end(), {"traceId", span.TraceIdHex()});
    }
    // The user name is nested here on purpose of scope: a call without data source settings logs
    // neither dsName, dsUid nor uname, even when a user is known.
    if (pc.DataSourceInstanceSettings) {
      kv.insert(kv.end(), {"dsName", pc.DataSourceInstanceSettings->Name, "dsUid",
                           pc.DataSourceInstanceSettings->UID});
      if (pc.User) kv.insert(kv.end(), {"uname", pc.User->Name});
    }
    if (const IncomingMetadata* md = IncomingMetadataFromContext(ctx)) {
      // The list is a local value, so its elements can be moved out without touching the context's
      // metadata.
      std::vector<log::Value> sent = log::ContextualAttributesFromIncomingContext(*md);
      kv.insert(kv.end(), std::make_move_iterator(sent.begin()),
                std::make_move_iterator(sent.end()));
    }
    return call(log::WithContextualAttributes(ctx, kv));
  }
};

class LoggerMiddleware final : public UniformMiddleware<LoggerMiddleware> {
 public:
  LoggerMiddleware(std::shared_ptr<Handler> next, log::Logger logger,
                   LogAttributeExtractor extractor)
      : UniformMiddleware(std::move(next)),
        logger_(std::move(logger)),
        extractor_(std::move(extractor)) {}

  template <class Req, class Call>
  auto around(const Context& ctx, const Req& req, const Call& call) {
    const auto start = std::chrono::steady_clock::now();
    std::vector<log::Attr> attrs;
    if (extractor_) attrs = extractor_(ctx, req.PluginContext);
    const log::Logger logger = logger_.FromContext(ctx);
    logger.Debug("Plugin Request Started", attrs);

    auto result = call(ctx);
    const errsource::RequestStatus request_status = RequestStatusOf(result);
    if constexpr (std::is_same_v<Req, QueryDataRequest>) {
      if (result && result->responses) logPartialErrors(logger, *result->responses);
    }

    attrs.push_back({"status", std::string(errsource::RequestStatusText(request_status))});
    attrs.push_back({"duration", std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now() - start)});
    if (!result) attrs.push_back({"error", result.error()});
    attrs.push_back({"statusSource", ErrorSourceFromContext(ctx).String()});
    if (request_status == errsource::RequestStatus::Error) {
      logger.Error("Plugin Request Completed", attrs);
    } else {
      logger.Info("Plugin Request Completed", attrs);
    }
    return result;
  }

 private:
  static void logPartialErrors(const log::Logger& logger,
                               const std::map<std::string, DataResponse>& responses) {
    for (const auto& [ref_id, entry] : responses) {
      if (!entry.error) continue;
      logger.Error("Partial data response error",
                   {{"refID", ref_id},
                    {"status", entry.status},
                    {"error", *entry.error},
                    {"statusSource", errsource::Source(entry.error_source).String()}});
    }
  }

  log::Logger logger_;
  LogAttributeExtractor extractor_;
};

}  // namespace

std::shared_ptr<HandlerMiddleware> NewContextualLoggerMiddleware() {
  return MiddlewareOf<ContextualLoggerMiddleware>();
}

std::shared_ptr<HandlerMiddleware> NewLoggerMiddleware(log::Logger logger,
                                                       LogAttributeExtractor extractor) {
  // Logger and extractor are copied into each handler built, leaving the captured ones intact for
  // the next chain.
  return HandlerMiddlewareFunc([logger = std::move(logger),
                                extractor = std::move(extractor)](std::shared_ptr<Handler> next) {
    return std::shared_ptr<Handler>(
        std::make_shared<LoggerMiddleware>(std::move(next), logger, extractor));
  });
}

}  // namespace cv::backend
