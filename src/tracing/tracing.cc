#include "tracing/tracing.h"

#include <mutex>

namespace cv::tracing {

namespace {

struct Globals {
  std::mutex mu;
  std::shared_ptr<TracerProvider> provider = NewNoopTracerProvider();
  PropagatorPtr propagator = TraceContextPropagator();
  bool installed = false;
  TenantLookup tenant;
  std::shared_ptr<ContextualTracer> default_tracer;
};

Globals& globals() {
  static Globals* g = new Globals();  // never destroyed: spans may end during static destruction
  return *g;
}

}  // namespace

void InitGlobalTracerProvider(std::shared_ptr<TracerProvider> provider, PropagatorPtr propagator) {
  std::lock_guard lock(globals().mu);
  // A null argument leaves the current value in place, and installed turns true just when a
  // provider is given.
  if (provider) {
    globals().provider = std::move(provider);
    globals().installed = true;
  }
  if (propagator) globals().propagator = std::move(propagator);
}

std::shared_ptr<TracerProvider> GlobalTracerProvider() {
  std::lock_guard lock(globals().mu);
  return globals().provider;
}

PropagatorPtr GlobalTextMapPropagator() {
  std::lock_guard lock(globals().mu);
  return globals().propagator;
}

bool HasInstalledTracerProvider() {
  std::lock_guard lock(globals().mu);
  return globals().installed;
}

void SetTenantLookup(TenantLookup lookup) {
  std::lock_guard lock(globals().mu);
  globals().tenant = std::move(lookup);
}

std::pair<Context, SpanPtr> ContextualTracer::Start(const Context& ctx, std::string_view name,
                                                    SpanStartOptions options) {
  auto started = tracer_->Start(ctx, name, std::move(options));
  TenantLookup lookup;
  {
    std::lock_guard lock(globals().mu);
    // Copied out so that the lookup runs without the mutex; it may then call functions here that
    // take the same lock.
    lookup = globals().tenant;
  }
  if (lookup && started.second->IsRecording()) {
    if (std::string tenant = lookup(started.first); !tenant.empty()) {
      started.second->SetAttribute("tenant_id", std::move(tenant));
    }
  }
  return started;
}

std::shared_ptr<ContextualTracer> DefaultTracer() {
  {
    std::lock_guard lock(globals().mu);
    if (globals().default_tracer) return globals().default_tracer;
  }
  static std::once_flag once;
  static std::shared_ptr<ContextualTracer> fallback;
  // The lock above must be released by now, because GlobalTracerProvider takes the same
  // non-recursive mutex. The provider in place at this first use stays behind the fallback, even
  // if another is installed later.
  std::call_once(once, [] {
    fallback = std::make_shared<ContextualTracer>(
        GlobalTracerProvider()->GetTracer(kSdkInstrumentationName));
  });
  return fallback;
}

void SetDefaultTracer(std::shared_ptr<ContextualTracer> tracer) {
  std::lock_guard lock(globals().mu);
  globals().default_tracer = std::move(tracer);
}

void Error(Span& span, const cv::Error& err) {
  span.SetStatus(StatusCode::Error, err.Text());
  span.RecordError(err);
}

}  // namespace cv::tracing
