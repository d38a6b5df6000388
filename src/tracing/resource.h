// The resource that every exported span names: who sent it (service, version), on what runtime
// and with which tracing implementation, plus what the standard OpenTelemetry environment
// variables describe.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "tracing/span.h"

namespace cv::tracing {

using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;
// The process environment.
std::optional<std::string> ProcessEnv(std::string_view name);

// process.runtime.name, process.runtime.version, process.runtime.description.
Attributes ProcessRuntimeAttributes();
// telemetry.sdk.name, telemetry.sdk.language, telemetry.sdk.version.
Attributes TelemetrySdkAttributes();

// OTEL_RESOURCE_ATTRIBUTES (key=value pairs separated by commas, values percent-decoded) and
// OTEL_SERVICE_NAME (which wins over a service.name in the former). A malformed
// OTEL_RESOURCE_ATTRIBUTES is discarded whole and reported as the error; OTEL_SERVICE_NAME is
// applied regardless, so the caller may log the error and still use `partial`.
struct EnvResource {
  Attributes attributes;
  std::optional<Error> error;
};
EnvResource ResourceFromEnvironment(const EnvLookup& env);

// `primary` followed by the attributes of `secondary` whose keys `primary` lacks.
Attributes MergeResource(Attributes primary, const Attributes& secondary);

}  // namespace cv::tracing
