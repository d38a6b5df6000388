// Plugin mode as the entry runs it: the plugin set handed to the plugin-RPC layer, and the end of
// the process once the host has called Shutdown.
#pragma once

#include <vector>

#include "rpc/serve.h"

namespace cv::app {

// Logs "Serving plugin" with the set's names, serves until Shutdown, logs "Plugin server exited".
// When calls were still running at Shutdown, the process ends here with status 0 (they are cut
// off, not awaited); otherwise this returns and the caller ends normally.
void ServePlugin(std::vector<rpc::PluginService> plugins, rpc::ServerOptions options);

// The default server options of this program: receive limit 16 MiB, the gRPC server metrics
// before everything else.
rpc::ServerOptions DefaultServerOptions(rpc::GrpcSettings settings = {});

}  // namespace cv::app
