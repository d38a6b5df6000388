// Tracing set up from the environment at start, and shut down at the end of serving.
//
// CV_INSTANCE_OTLP_ADDRESS (host:port of an OTLP/gRPC collector) switches tracing on; the other
// CV_INSTANCE_OTLP_* variables choose propagation and sampling. With tracing off, spans are
// no-ops but W3C trace context still reaches outgoing requests.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "log/log.h"
#include "tracing/resource.h"
#include "tracing/sdk.h"
#include "tracing/tracer.h"

namespace cv::tracing {

struct TracingConfig {
  std::string address;
  std::string propagation;
  std::string sampler_type;
  double sampler_param = 0;
  std::string sampler_remote_url;
  std::string sampler_remote_service_name;
  bool IsEnabled() const { return !address.empty(); }
};

struct PluginBuildInfo {
  std::string plugin_id;
  std::string version;
};

struct SetupOptions {
  EnvLookup env = ProcessEnv;
  // The plugin's build information; when unset it counts as unreadable.
  std::function<Result<PluginBuildInfo>()> build_info;
  log::Logger logger = log::Default();
};

// Reads the variables once. A sampler parameter that does not parse becomes 1.0 after the warning
// "Could not parse sampler param to float, defaulting to 1.0".
TracingConfig ReadTracingConfig(const SetupOptions& options = {});

// The provider of this system: tracers come from `linked` (the span/profile linking layer), and
// Shutdown goes to `sdk`, which owns the export.
class ProfilingTracerProvider final : public TracerProvider {
 public:
  ProfilingTracerProvider(std::shared_ptr<TracerProvider> linked,
                          std::shared_ptr<TracerProvider> sdk)
      : linked_(std::move(linked)), sdk_(std::move(sdk)) {}
  std::shared_ptr<Tracer> GetTracer(std::string_view name, std::string_view version) override {
    return linked_->GetTracer(name, version);
  }
  Status ForceFlush(const Context& ctx) override { return sdk_->ForceFlush(ctx); }
  Status Shutdown(const Context& ctx) override { return sdk_->Shutdown(ctx); }

 private:
  std::shared_ptr<TracerProvider> linked_;
  std::shared_ptr<TracerProvider> sdk_;
};

// The root sampler of a sampler type ("const" or empty, "probabilistic", "rateLimiting",
// "remote"), not yet wrapped in ParentBased. Fails with
// "invalid Param for const SamplerType - must be 0 or 1: %f" or "invalid SamplerType type: %s".
[[nodiscard]] Result<SamplerPtr> NewRootSampler(std::string_view sampler_type, double param,
                                                const std::string& remote_url,
                                                const std::string& remote_service_name);

// An empty address gives the no-op provider. Otherwise an OTLP/gRPC exporter behind a batching
// processor and a parent-based sampler. Fails with "new otel exporter: %w" or
// "new otel SamplerType: %w".
[[nodiscard]] Result<std::shared_ptr<TracerProvider>> NewTracerProvider(
    const std::string& address, std::string_view sampler_type, const std::string& remote_url,
    const std::string& remote_service_name, double sampler_param, Attributes resource,
    const log::Logger& logger = log::Default());

// Reads the configuration, builds and installs the provider and propagator and, when tracing is
// on, the default tracer named `plugin_id`. Fails with "new trace provider: %w" or
// "new propagator format: %w".
[[nodiscard]] Status SetupTracer(std::string_view plugin_id, Attributes custom_attributes,
                                 const SetupOptions& options = {});

// At the end of serving: if one of our providers is installed, "Closing tracing" and a shutdown
// that flushes within `limit`; a failure is logged, never returned.
void ShutdownTracing(std::chrono::milliseconds limit = std::chrono::seconds(5),
                     const log::Logger& logger = log::Default());

}  // namespace cv::tracing
