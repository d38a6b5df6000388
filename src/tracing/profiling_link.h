// Span/profile linking: a tracer provider wrapper whose spans tag the CPU samples of the thread
// that runs them. The local root span of a trace in this process records its identifier and
// name in the context and carries "emberlog.profile.id"; while a span runs, the thread's
// profiling labels name the root span ("span_name", "span_id") and, on the root, the trace
// ("trace_id"); when it ends, the thread gets back the labels of the context it started in.
// The wrapper and its tracers are shared by every thread, as the wrapped ones are.
#pragma once

#include <memory>
#include <string>

#include "core/context.h"
#include "tracing/tracer.h"

namespace cv::tracing {

inline constexpr std::string_view kProfileIdAttribute = "emberlog.profile.id";

// The local root span of the context's trace, in this process.
struct RootSpanRecord {
  std::string span_id;  // 16 hexadecimal digits
  std::string name;
};
// nullptr when no span started through a linked tracer is an ancestor of ctx.
const RootSpanRecord* RootSpanFromContext(const Context& ctx);

// Tracers of `wrapped`, linked; ForceFlush and Shutdown go to `wrapped`.
std::shared_ptr<TracerProvider> NewProfileLinkedTracerProvider(
    std::shared_ptr<TracerProvider> wrapped);

}  // namespace cv::tracing
