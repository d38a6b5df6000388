// The default handler middlewares, outermost first.
#pragma once

#include "backend/handler.h"

namespace cv::backend {

// tenant, contextual logger, tracing (default tracer), metrics (corvane_plugin_request_total in
// the default registry), logger (default logger), header forwarding, alert forwarding, HAR
// capture, error source.
HandlerMiddlewares DefaultHandlerMiddlewares();

}  // namespace cv::backend
