/*
 * Builds the tracing pipeline from environment variables and installs it globally. SetupTracer
 * reads the configuration, assembles the resource, and has NewTracerProvider join exporter,
 * sampler, batching processor and profiling layer. Installation comes after every step that can
 * fail, so an error leaves the global provider and default tracer as they were. Without an
 * address, a no-op provider is installed with a W3C propagator. ShutdownTracing is the counterpart
 * at the end of serving.
 */
#include "tracing/setup.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "core/strings.h"
#include "tracing/batch_processor.h"
#include "tracing/jaeger_remote.h"
#include "tracing/otlp_exporter.h"
#include "tracing/profiling_link.h"
#include "tracing/tracing.h"

namespace cv::tracing {

namespace {

// Stands in when the build information cannot be read or has an empty plugin_id.
constexpr std::string_view kDefaultRemoteServiceName = "corvane-plugin";

// strconv.ParseFloat's acceptance and error texts, so the warning reads as the host's does.
Result<double> parseFloat(const std::string& text) {
  const auto syntax = [&] {
    return Unexpected(
        NewError(fmt::format("strconv.ParseFloat: parsing {}: invalid syntax", Quote(text))));
  };
  // Both cases need their own test because strtod is more lenient: it skips leading white space,
  // and for empty text it stops at the end of the string, which would pass the check below as 0.
  if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) return syntax();
  // strtod sets errno on a range error but does not clear it on success, so an old ERANGE would
  // otherwise be taken for this call's.
  errno = 0;
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  // Refuses trailing text: for "0.5x" strtod stops at the x.
  if (end != text.c_str() + text.size()) return syntax();
  // ERANGE can also signal underflow, so the infinity test singles out overflow: "1e999" is an
  // error, while "1e-999" yields a value at or near 0. A literal "inf" does not set ERANGE and is
  // accepted.
  if (errno == ERANGE && std::isinf(v)) {
    return Unexpected(
        NewError(fmt::format("strconv.ParseFloat: parsing {}: value out of range", Quote(text))));
  }
  return v;
}

}  // namespace

TracingConfig ReadTracingConfig(const SetupOptions& options) {
  TracingConfig config;
  auto address = options.env("CV_INSTANCE_OTLP_ADDRESS");
  // An unset address skips all other variables and their warnings. An address that is set but
  // empty is read through to the end, yet IsEnabled is still false for it.
  if (!address) return config;
  config.address = *address;
  config.propagation = options.env("CV_INSTANCE_OTLP_PROPAGATION").value_or("");
  config.sampler_type = options.env("CV_INSTANCE_OTLP_SAMPLER_TYPE").value_or("");
  config.sampler_remote_url = options.env("CV_INSTANCE_OTLP_SAMPLER_REMOTE_URL").value_or("");
  // An unset parameter becomes empty text, which parseFloat refuses, so it also ends in the
  // warning and 1.0. With the type unset as well, NewRootSampler then samples everything.
  const std::string param_text = options.env("CV_INSTANCE_OTLP_SAMPLER_PARAM").value_or("");
  if (auto param = parseFloat(param_text)) {
    config.sampler_param = *param;
  } else {
    options.logger.Warn("Could not parse sampler param to float, defaulting to 1.0",
                        {{"samplerParam", param_text}, {"error", param.error()}});
    config.sampler_param = 1.0;
  }
  // Only the remote sampler needs a service name, so the build information is not requested here
  // for other types.
  if (config.sampler_type == "remote") {
    Result<PluginBuildInfo> info =
        options.build_info ? options.build_info()
                           : Result<PluginBuildInfo>(Unexpected(
                                 NewError("build info was not set when this was compiled")));
    if (!info) {
      options.logger.Warn("Could not get build info for remote sampler service name",
                          {{"error", info.error()}});
      config.sampler_remote_service_name = kDefaultRemoteServiceName;
    } else {
      config.sampler_remote_service_name =
          info->plugin_id.empty() ? std::string(kDefaultRemoteServiceName) : info->plugin_id;
    }
  }
  return config;
}

Result<SamplerPtr> NewRootSampler(std::string_view sampler_type, double param,
                                  const std::string& remote_url,
                                  const std::string& remote_service_name) {
  if (sampler_type.empty() || sampler_type == "const") {
    // Values beyond the two named in the error are accepted as well: 2 samples all and -1 none.
    // Only values strictly between 0 and 1, such as 0.5, and NaN reach the error.
    if (param >= 1) return AlwaysSample();
    if (param <= 0) return NeverSample();
    return Unexpected(NewError(
        fmt::format("invalid Param for const SamplerType - must be 0 or 1: {:.6f}", param)));
  }
  // Needs no range check, as TraceIdRatioBased treats values outside 0 to 1 and NaN itself.
  if (sampler_type == "probabilistic") return TraceIdRatioBased(param);
  if (sampler_type == "rateLimiting")
    return SamplerPtr(std::make_shared<RateLimitingSampler>(param));
  if (sampler_type == "remote") {
    JaegerRemoteOptions options;
    options.service_name = remote_service_name;
    options.sampling_server_url = remote_url;
    // For this type the parameter is the ratio of the sampler passed as the initial one, so 0.1
    // means about a tenth of root traces.
    options.initial_sampler = TraceIdRatioBased(param);
    return SamplerPtr(std::make_shared<JaegerRemoteSampler>(std::move(options)));
  }
  // The comparison is exact, so "Const" or "ratelimiting" ends here too.
  return Unexpected(NewError(fmt::format("invalid SamplerType type: {}", sampler_type)));
}

Result<std::shared_ptr<TracerProvider>> NewTracerProvider(const std::string& address,
                                                          std::string_view sampler_type,
                                                          const std::string& remote_url,
                                                          const std::string& remote_service_name,
                                                          double sampler_param, Attributes resource,
                                                          const log::Logger& logger) {
  // Returns before anything else is looked at, so an invalid sampler type goes unreported when the
  // address is empty.
  if (address.empty()) return NewNoopTracerProvider();

  Attributes own = std::move(resource);
  // Runtime and SDK attributes replace equal keys in the caller's resource, so these keys cannot
  // be overridden from outside.
  for (KeyValue& kv : ProcessRuntimeAttributes()) SetAttribute(own, kv.key, std::move(kv.value));
  for (KeyValue& kv : TelemetrySdkAttributes()) SetAttribute(own, kv.key, std::move(kv.value));
  EnvResource env = ResourceFromEnvironment(ProcessEnv);
  if (env.error) logger.Warn("Ignoring OTEL_RESOURCE_ATTRIBUTES", {{"error", *env.error}});
  // The environment only fills gaps: with service.name already in own, as SetupTracer arranges,
  // OTEL_SERVICE_NAME has no effect.
  Attributes merged = MergeResource(std::move(own), env.attributes);

  auto exporter = NewOtlpGrpcExporter(address, std::move(merged));
  if (!exporter) return Unexpected(Wrap("new otel exporter: ", exporter.error()));
  auto root = NewRootSampler(sampler_type, sampler_param, remote_url, remote_service_name);
  if (!root) return Unexpected(Wrap("new otel SamplerType: ", root.error()));

  // Wrapping in ParentBased confines the configured sampler to spans without a parent. The empty
  // braces select the default SpanLimits, 128 attributes and 128 events.
  auto sdk = std::make_shared<SdkTracerProvider>(
      SdkTracerProviderOptions{ParentBased(*std::move(root)),
                               std::make_shared<BatchSpanProcessor>(*std::move(exporter)),
                               {}});
  // sdk is passed twice: wrapped in the profiling layer to create tracers, and directly so that
  // flush and shutdown go straight to it.
  return std::shared_ptr<TracerProvider>(
      std::make_shared<ProfilingTracerProvider>(NewProfileLinkedTracerProvider(sdk), sdk));
}

Status SetupTracer(std::string_view plugin_id, Attributes custom_attributes,
                   const SetupOptions& options) {
  const TracingConfig config = ReadTracingConfig(options);
  if (!config.IsEnabled()) {
    // The result is dereferenced unchecked, so "w3c" must remain a format that
    // NewTextMapPropagator accepts.
    auto propagator = NewTextMapPropagator("w3c");
    InitGlobalTracerProvider(NewNoopTracerProvider(), *propagator);
    return Ok();
  }

  std::string version;
  Result<PluginBuildInfo> info =
      options.build_info ? options.build_info()
                         : Result<PluginBuildInfo>(Unexpected(
                               NewError("build info was not set when this was compiled")));
  if (info) {
    version = info->version;
  } else {
    // Only a debug message, because the version is optional: CV_PLUGIN_VERSION is tried next, and
    // if that is empty too, service.version is left out.
    options.logger.Debug("Failed to get build info", {{"error", info.error()}});
  }
  if (version.empty()) version = options.env("CV_PLUGIN_VERSION").value_or("");
  Attributes resource = {{"service.name", std::string(plugin_id)}};
  if (!version.empty()) resource.push_back({"service.version", version});
  // Applied last, so a custom service.name or service.version replaces the one set above.
  for (KeyValue& kv : custom_attributes) SetAttribute(resource, kv.key, std::move(kv.value));

  auto provider = NewTracerProvider(config.address, config.sampler_type, config.sampler_remote_url,
                                    config.sampler_remote_service_name, config.sampler_param,
                                    std::move(resource), options.logger);
  if (!provider) return Unexpected(Wrap("new trace provider: ", provider.error()));
  auto propagator = NewTextMapPropagator(config.propagation);
  // Checked before the installation below, so a bad propagation format does not leave a provider
  // installed without its propagator.
  if (!propagator) return Unexpected(Wrap("new propagator format: ", propagator.error()));

  InitGlobalTracerProvider(*provider, *propagator);
  SetDefaultTracer(std::make_shared<ContextualTracer>((*provider)->GetTracer(plugin_id)));

  options.logger.Info("Tracing enabled");
  options.logger.Debug("Tracing configuration",
                       {{"propagation", config.propagation},
                        {"samplerType", config.sampler_type},
                        {"samplerParam", config.sampler_param},
                        {"samplerRemoteURL", config.sampler_remote_url},
                        {"samplerRemoteServiceName", config.sampler_remote_service_name}});
  return Ok();
}

void ShutdownTracing(std::chrono::milliseconds limit, const log::Logger& logger) {
  if (!HasInstalledTracerProvider()) return;
  logger.Debug("Closing tracing");
  auto [ctx, cancel] = Context::Background().WithTimeout(limit);
  // A provider built by NewTracerProvider passes this on to SdkTracerProvider, where a repeated
  // shutdown just returns Ok.
  if (Status st = GlobalTracerProvider()->Shutdown(ctx); !st) {
    logger.Error("error while shutting down tracer", {{"error", st.error()}});
  }
  // Reached after success and failure alike, and only once Shutdown has returned, since ctx is in
  // use until then.
  cancel();
}

}  // namespace cv::tracing
