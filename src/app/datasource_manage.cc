/*
 * Turns an instance factory into a running data-source plugin. The factory is wrapped by a
 * provider, an instance manager and an automatic manager, and that last object fills the handler
 * slots that ManageBackend later serves. Process-wide setup for profiling, build info, tracing and
 * metrics comes first, because ManageBackend blocks while the plugin serves.
 */
#include "app/datasource_manage.h"

#include "app/build_info.h"
#include "backend/tracing_middleware.h"
#include "httpclient/hooks.h"
#include "instances/automatic.h"
#include "instances/instance_manager.h"
#include "metrics/plugin_metrics.h"
#include "profiling/profiler.h"
#include "tracing/setup.h"

namespace cv::app {

ServeOpts DatasourceServeOpts(instances::InstanceFactoryFunc factory,
                              const ManageOptions& options) {
  if (!factory) throw ProgrammingError("fn cannot be nil");
  auto provider = instances::NewDataSourceInstanceProvider(std::move(factory));
  std::shared_ptr<instances::InstanceManager> manager =
      instances::NewInstanceManager(std::move(provider));
  std::shared_ptr<instances::Manager> automatic = instances::NewManager(std::move(manager));

  ServeOpts opts;
  // One object fills five slots, so queries, health checks, resource calls and streams share the
  // same manager, and the shared pointers keep it alive as long as the options are held.
  opts.CheckHealthHandler = automatic;
  opts.CallResourceHandler = automatic;
  opts.QueryDataHandler = automatic;
  opts.QueryChunkedDataHandler = automatic;
  opts.StreamHandler = automatic;
  // A null admission handler makes GRPCServeOpts leave out the admission service; conversion is
  // left out only when both conversion handlers are null.
  opts.AdmissionHandler = options.AdmissionHandler;
  opts.ConversionHandler = options.ConversionHandler;
  opts.QueryConversionHandler = options.QueryConversionHandler;
  opts.GRPCSettings = options.GRPCSettings;
  return opts;
}

Status ManageDatasource(const std::string& plugin_id, instances::InstanceFactoryFunc factory,
                        const ManageOptions& options, const Flags& flags) {
  profiling::SetupProfiler(plugin_id);
  // Tracing and the HTTP client's user agent sit below the app in the module order, so the app
  // hands them the build stamp.
  httpclient::SetBuildInfoSource([]() -> Result<httpclient::PluginBuildInfo> {
    Result<Info> info = GetBuildInfo();
    if (!info) return Unexpected(info.error());
    return httpclient::PluginBuildInfo{info->plugin_id, info->version};
  });
  tracing::SetupOptions tracing_options;
  tracing_options.build_info = []() -> Result<tracing::PluginBuildInfo> {
    Result<Info> info = GetBuildInfo();
    if (!info) return Unexpected(info.error());
    return tracing::PluginBuildInfo{info->plugin_id, info->version};
  };
  if (Status st = tracing::SetupTracer(plugin_id, {}, tracing_options); !st) {
    return Unexpected(Wrap("setup tracer: ", st.error()));
  }
  backend::InstallTracingHooks();
  // Shown from the first collection on, before any instance exists.
  metrics::DatasourceInstancesTotal();
  metrics::ActiveInstances();
  // An empty factory throws here, so that error leaves as an exception and not as a Status.
  return ManageBackend(plugin_id, DatasourceServeOpts(std::move(factory), options), flags);
}

}  // namespace cv::app
