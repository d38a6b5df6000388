#include "app/plugin_mode.h"

#include <cstdio>
#include <cstdlib>
#include <signal.h>

#include "app/parent_watch.h"
#include "log/log.h"
#include "metrics/grpc_server_metrics.h"
#include "tracing/grpc_server_span.h"

namespace cv::app {

void ServePlugin(std::vector<rpc::PluginService> plugins, rpc::ServerOptions options) {
  std::vector<std::string> names;
  for (const rpc::PluginService& p : plugins) names.push_back(p.name);
  log::Default().Debug("Serving plugin", {{"plugins", names}});

  const int64_t host_pid = ::getppid();
  WatchParent([host_pid] {
    // The host's ends of our standard streams went with it: a log line must not end the process
    // by SIGPIPE before the socket is deleted and the traces are flushed.
    ::signal(SIGPIPE, SIG_IGN);
    log::Default().Info("Host process ended, stopping the plugin", {{"hostPid", host_pid}});
    rpc::StopServing();
  });

  rpc::ServeConfig config;
  config.plugins = std::move(plugins);
  config.server = std::move(options);
  rpc::ServeOutcome outcome = rpc::Serve(config);
  log::Default().Debug("Plugin server exited");
  if (outcome.calls_abandoned) {
    std::fflush(nullptr);
    std::_Exit(0);
  }
}

rpc::ServerOptions DefaultServerOptions(rpc::GrpcSettings settings) {
  rpc::ServerOptions options;
  options.settings = settings;
  options.interceptors.push_back([] {
    return metrics::NewServerMetricsInterceptorFactory(
        std::make_shared<const metrics::ServerMetrics>());
  });
  // Inside the metrics, so a call's span covers what the metrics time.
  options.interceptors.push_back([] { return tracing::NewServerSpanInterceptorFactory(); });
  return options;
}

}  // namespace cv::app
