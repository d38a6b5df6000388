// The metric collection: the plugin's whole registry in the Prometheus text format.
#include <iostream>

#include <grpcpp/client_context.h>

#include "commands.h"
#include "pluginv2/backend.grpc.pb.h"

namespace cvhost {
namespace {

// Refuses arguments before it touches the plugin, then makes one CollectMetrics call with an empty
// request. Exit status 2 means wrong usage, 1 a failed call, 0 success.
int metrics(Session& s, std::span<const std::string> args) {
  if (!args.empty()) {
    std::cerr << "error: metrics takes no arguments\n";
    return 2;
  }
  grpc::ClientContext ctx;
  // The deadline is an absolute time, so an unresponsive plugin ends in an error status after 30
  // seconds.
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  pluginv2::CollectMetricsRequest req;
  pluginv2::CollectMetricsResponse resp;
  grpc::Status st = pluginv2::Diagnostics::NewStub(s.channel)->CollectMetrics(&ctx, req, &resp);
  if (!st.ok()) {
    std::cerr << "error: code " << st.error_code() << ": " << st.error_message() << "\n";
    return 1;
  }
  // Written unchanged, with no newline added.
  std::cout << resp.metrics().prometheus();
  return 0;
}

CVHOST_COMMAND(
    {.name = "metrics", .usage = "", .summary = "collect the plugin's metrics", .run = metrics});

}  // namespace
}  // namespace cvhost
