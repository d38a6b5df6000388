// Sends spans to an OpenTelemetry collector over OTLP/gRPC, without transport security. Failures
// are retried within the export's deadline when the collector says it is worth it, and are
// otherwise returned to the processor, which only counts them: no call of the plugin sees them.
#pragma once

#include <memory>
#include <string>

#include "core/error.h"
#include "tracing/sdk.h"

namespace opentelemetry::proto::collector::trace::v1 {
class ExportTraceServiceRequest;
}

namespace cv::tracing {

// `address` is "host:port" (gRPC target syntax). The channel connects lazily, so an unreachable
// collector is no error here.
[[nodiscard]] Result<std::shared_ptr<SpanExporter>> NewOtlpGrpcExporter(const std::string& address,
                                                                        Attributes resource);

// One ResourceSpans for `resource`, one ScopeSpans per instrumentation scope in order of first
// appearance, fields as the collector expects them (flags carry the "is remote known" bit).
void FillExportRequest(const Attributes& resource, const SpanBatch& batch,
                       opentelemetry::proto::collector::trace::v1::ExportTraceServiceRequest& out);

}  // namespace cv::tracing
