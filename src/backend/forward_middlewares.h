// The two handler middlewares that pass parts of the host's request on to the data source's
// outgoing HTTP requests, by putting a client middleware into the call's context (the client's
// contextual-middleware runs it).
#pragma once

#include <memory>

#include "backend/handler.h"
#include "log/log.h"

namespace cv::backend {

// Data queries and health checks forward their "http_" headers and Authorization, X-Id-Token and
// Cookie; resource calls forward all their headers. Only clients built with ForwardHTTPHeaders
// take them, and a header the outgoing request already has is kept; a redirect hop to another host
// gets none of them. Framing headers (Host, Content-Length, Transfer-Encoding) are never
// forwarded. Names that are not header tokens, values holding a control character other than the
// tab, values over 64 KiB and whatever passes 256 KiB in all are dropped with a warning that names
// the header and the reason (never the value): they would change the request or fail all of it.
std::shared_ptr<HandlerMiddleware> NewHeaderMiddleware(log::Logger logger = log::Default());

// The exact header key "FromAlert" of data queries, health checks and resource calls becomes the
// header FromAlert of every outgoing request of the call, whatever the client's options.
std::shared_ptr<HandlerMiddleware> NewAlertForwarderMiddleware();

}  // namespace cv::backend
