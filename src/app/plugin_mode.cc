#include "app/plugin_mode.h"

#include <cstdio>
#include <cstdlib>

#include "core/json_writer.h"
#include "metrics/grpc_server_metrics.h"
#include "rpc/layer_log.h"

namespace cv::app {

void ServePlugin(std::vector<rpc::PluginService> plugins, rpc::ServerOptions options) {
  std::string names;
  json::Writer w(names);
  w.BeginArray();
  for (const rpc::PluginService& p : plugins) w.String(p.name);
  w.EndArray();
  rpc::LayerLog(rpc::LogLevel::Debug, "Serving plugin", {rpc::JsonField("plugins", names)});

  rpc::ServeOutcome outcome = rpc::Serve({.plugins = std::move(plugins), .server = std::move(options)});
  rpc::LayerLog(rpc::LogLevel::Debug, "Plugin server exited");
  if (outcome.calls_abandoned) {
    std::fflush(nullptr);
    std::_Exit(0);
  }
}

rpc::ServerOptions DefaultServerOptions(rpc::GrpcSettings settings) {
  rpc::ServerOptions options;
  options.settings = settings;
  options.interceptors.push_back([] {
    return metrics::NewServerMetricsInterceptorFactory(std::make_shared<const metrics::ServerMetrics>());
  });
  return options;
}

}  // namespace cv::app
