// The two handler middlewares that pass parts of the host's request on to the data source's
// outgoing HTTP requests, by putting a client middleware into the call's context (the client's
// contextual-middleware runs it).
#pragma once

#include <memory>

#include "backend/handler.h"

namespace cv::backend {

// Data queries and health checks forward their "http_" headers and Authorization, X-Id-Token and
// Cookie; resource calls forward all their headers. Only clients built with ForwardHTTPHeaders
// take them, and a header the outgoing request already has is kept. Framing headers (Host,
// Content-Length, Transfer-Encoding) are never forwarded, and neither are names that are not
// header tokens or values holding line breaks or NUL: they would change or break the request.
std::shared_ptr<HandlerMiddleware> NewHeaderMiddleware();

// The exact header key "FromAlert" of data queries, health checks and resource calls becomes the
// header FromAlert of every outgoing request of the call, whatever the client's options.
std::shared_ptr<HandlerMiddleware> NewAlertForwarderMiddleware();

}  // namespace cv::backend
