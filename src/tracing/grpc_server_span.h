// One server span per gRPC call, as the standard gRPC instrumentation makes them: named after the
// full method ("pluginv2.Data/QueryData"), kind server, the caller's trace context taken from the
// request metadata with the process-wide propagator, the status code as an attribute, and an Error
// status for the codes that mean the server failed. The handler reaches the span (and the baggage
// that came with it) through ContextWithServerSpan.
#pragma once

#include <memory>

#include <grpcpp/server_context.h>
#include <grpcpp/support/server_interceptor.h>

#include "core/context.h"

namespace cv::tracing {

// For ServerBuilder::experimental().SetInterceptorCreators(). The tracer and propagator are the
// process-wide ones as they are when each call starts.
std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>
NewServerSpanInterceptorFactory();

// `ctx` with the server span of the call that `server_context` belongs to, and its baggage; `ctx`
// unchanged when the call has none (no interceptor installed, or an unknown method). Call it on
// the call's handler thread, while the call runs.
[[nodiscard]] Context ContextWithServerSpan(const grpc::ServerContextBase* server_context,
                                            const Context& ctx);

}  // namespace cv::tracing
