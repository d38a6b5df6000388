// Tracing of the host's calls: the handler middleware that opens one span per call ("sdk." and the
// endpoint) and closes it with the call's request status, and the tracer that the outgoing HTTP
// client's tracing middleware uses for its client spans and header injection.
#pragma once

#include <memory>

#include "backend/handler.h"
#include "httpclient/hooks.h"
#include "tracing/tracer.h"

namespace cv::backend {

// Every operation but chunked data queries gets a span with "plugin_id" and "org_id" (and
// "datasource_name", "datasource_uid", "user" when the call has them) that ends with
// "request_status" and "status_source"; a returned error also marks the span failed.
std::shared_ptr<HandlerMiddleware> NewTracingMiddleware(std::shared_ptr<tracing::Tracer> tracer);

// Client spans from `tracer`; injection with the process-wide propagator as it is at each request.
std::shared_ptr<httpclient::Tracer> NewHTTPClientTracer(std::shared_ptr<tracing::Tracer> tracer);

// Wires tracing into the modules that cannot depend on it: the outgoing HTTP client gets
// NewHTTPClientTracer(tracing::DefaultTracer()), and spans get "tenant_id" from the tenant the
// call context carries. Call once at start, after tracing::SetupTracer and before any client is
// built.
void InstallTracingHooks();

}  // namespace cv::backend
