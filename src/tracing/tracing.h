// The process-wide tracing state and what instrumented code uses: the installed tracer provider
// and propagator, the default tracer, and `Error` for failed spans. Everything here is set once at
// start, before calls arrive, and only read afterwards; all of it is safe from any thread.
//
//   auto [ctx2, span] = tracing::DefaultTracer()->Start(ctx, "graphite query");
//   span->SetAttributes({{"refId", ref_id}, {"datasource_id", id}});
//   if (!resp) tracing::Error(*span, resp.error());
//   span->End();
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "tracing/propagation.h"
#include "tracing/tracer.h"

namespace cv::tracing {

// The instrumentation name of the fallback default tracer.
inline constexpr std::string_view kSdkInstrumentationName = "corvane-plugin-sdk";

// Installs the process-wide provider and propagator. Before any call, the provider is a no-op
// one and the propagator W3C trace context.
void InitGlobalTracerProvider(std::shared_ptr<TracerProvider> provider, PropagatorPtr propagator);
std::shared_ptr<TracerProvider> GlobalTracerProvider();
PropagatorPtr GlobalTextMapPropagator();
// True once InitGlobalTracerProvider installed a provider (one of ours, as opposed to the
// initial no-op one), so the end of serving knows there is something to shut down.
bool HasInstalledTracerProvider();

// The tenant of a call, for the "tenant_id" span attribute. The module that owns the tenant key
// installs its reader at start; until then no span gets the attribute.
using TenantLookup = std::function<std::string(const Context&)>;
void SetTenantLookup(TenantLookup lookup);

// A tracer whose spans get "tenant_id" when the context of the new span names a tenant.
class ContextualTracer final : public Tracer {
 public:
  explicit ContextualTracer(std::shared_ptr<Tracer> tracer) : tracer_(std::move(tracer)) {}
  std::pair<Context, SpanPtr> Start(const Context& ctx, std::string_view name,
                                    SpanStartOptions options = {}) override;

 private:
  std::shared_ptr<Tracer> tracer_;
};

// Set by SetupTracer when tracing is enabled; otherwise made once, on first use, around the
// global provider's tracer named kSdkInstrumentationName.
std::shared_ptr<ContextualTracer> DefaultTracer();
// For SetupTracer: the tracer DefaultTracer returns from now on.
void SetDefaultTracer(std::shared_ptr<ContextualTracer> tracer);

// Marks the span failed with the error's text as description and records the error on it as an
// event.
void Error(Span& span, const cv::Error& err);

}  // namespace cv::tracing
