// Tracers hand out spans; a tracer provider hands out tracers by instrumentation name and owns
// what the spans become when they end. Both are shared by every thread of the process.
#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "core/context.h"
#include "core/error.h"
#include "tracing/span.h"

namespace cv::tracing {

struct SpanStartOptions {
  SpanKind kind = SpanKind::Internal;
  Attributes attributes;
  std::optional<Timestamp> start;
  // Ignore the span of the context: start a new trace.
  bool new_root = false;
};

class Tracer {
 public:
  virtual ~Tracer() = default;
  // A span that is a child of the span `ctx` carries (local or remote), and a context that
  // carries the new span. The caller ends the span.
  virtual std::pair<Context, SpanPtr> Start(const Context& ctx, std::string_view name,
                                            SpanStartOptions options = {}) = 0;
};

class TracerProvider {
 public:
  virtual ~TracerProvider() = default;
  virtual std::shared_ptr<Tracer> GetTracer(std::string_view name,
                                            std::string_view version = {}) = 0;
  // Exports what has ended so far, within the deadline of ctx.
  virtual Status ForceFlush(const Context& ctx) = 0;
  // Flushes and stops, within the deadline of ctx; spans ended afterwards are dropped.
  virtual Status Shutdown(const Context& ctx) = 0;
};

// Spans record nothing; a started span carries on the span context of its parent, so trace
// context still propagates through a process that does not trace.
std::shared_ptr<TracerProvider> NewNoopTracerProvider();

}  // namespace cv::tracing
