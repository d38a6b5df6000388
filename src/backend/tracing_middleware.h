// Tracing of the host's calls: the handler middleware that opens one span per call ("sdk." and the
// endpoint) and closes it with the call's request status.
#pragma once

#include <memory>

#include "backend/handler.h"
#include "tracing/tracer.h"

namespace cv::backend {

// Every operation but chunked data queries gets a span with "plugin_id" and "org_id" (and
// "datasource_name", "datasource_uid", "user" when the call has them) that ends with
// "request_status" and "status_source"; a returned error also marks the span failed.
std::shared_ptr<HandlerMiddleware> NewTracingMiddleware(std::shared_ptr<tracing::Tracer> tracer);

// Wires tracing into the modules that cannot depend on it: spans get "tenant_id" from the tenant
// the call context carries. Call once at start, after tracing::SetupTracer.
void InstallTracingHooks();

}  // namespace cv::backend
