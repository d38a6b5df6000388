/*
 * Assembles the standard middleware list and binds it to the process-wide tracer, logger and
 * request counter; the error-source middleware stands last, matching the innermost place that
 * call_context.h gives to the one switching the cell.
 */
#include "backend/default_middlewares.h"

#include "backend/error_source.h"
#include "backend/forward_middlewares.h"
#include "backend/har_middleware.h"
#include "backend/logger_middleware.h"
#include "backend/metrics_middleware.h"
#include "backend/tenant_middleware.h"
#include "backend/tracing_middleware.h"
#include "metrics/plugin_metrics.h"
#include "tracing/tracing.h"

namespace cv::backend {

// The counter's shared_ptr is made from an empty owner, so it only points at the registry's
// counter and never deletes it.
HandlerMiddlewares DefaultHandlerMiddlewares() {
  // The request counter lives in the process-wide registry for the whole process.
  std::shared_ptr<metrics::CounterVec> requests(std::shared_ptr<void>(),
                                                &metrics::PluginRequestTotal());
  return {
      NewTenantIDMiddleware(),
      NewContextualLoggerMiddleware(),
      NewTracingMiddleware(tracing::DefaultTracer()),
      NewMetricsMiddleware(std::move(requests), /*include_plugin_id=*/false),
      NewLoggerMiddleware(log::Default()),
      NewHeaderMiddleware(),
      NewAlertForwarderMiddleware(),
      NewHARCaptureMiddleware(),
      NewErrorSourceMiddleware(),
  };
}

}  // namespace cv::backend
