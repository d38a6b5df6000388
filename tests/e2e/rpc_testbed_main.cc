// A test build of the plugin entry whose diagnostics service misbehaves on request, so the tests
// can watch the plugin-RPC layer handle a panic, a call that never ends and output on stdout.
// The pluginId of the health check's plugin context picks the behaviour. Built only for tests;
// it carries no build stamp.
#include <chrono>
#include <cstdio>
#include <thread>

#include "app/entry.h"
#include "app/plugin_mode.h"
#include "core/error.h"
#include "pluginv2/backend.grpc.pb.h"
#include "rpc/recovery.h"

namespace {

class MisbehavingDiagnostics final : public pluginv2::Diagnostics::Service {
 public:
  grpc::Status CheckHealth(grpc::ServerContext*, const pluginv2::CheckHealthRequest* request,
                           pluginv2::CheckHealthResponse* response) override {
    return cv::rpc::RunRecovered([&] {
      const std::string& mode = request->plugincontext().pluginid();
      if (mode == "panic") throw cv::ProgrammingError("boom");
      if (mode == "stdout") {
        std::printf("hello from stdout\n");
        std::fflush(stdout);
      }
      if (mode == "block") {
        // Ignores cancellation on purpose: a call the server cannot cut short.
        std::this_thread::sleep_for(std::chrono::seconds(60));
      }
      response->set_status(pluginv2::CheckHealthResponse::OK);
      return grpc::Status::OK;
    });
  }
};

cv::Status serve(const cv::app::Flags&) {
  MisbehavingDiagnostics diagnostics;
  pluginv2::Data::Service data;
  cv::app::ServePlugin({cv::rpc::Offer<pluginv2::Diagnostics>("diagnostics", &diagnostics),
                        cv::rpc::Offer<pluginv2::Data>("data", &data)},
                       cv::app::DefaultServerOptions());
  return cv::Ok();
}

}  // namespace

int main(int argc, char** argv) {
  return cv::app::RunEntry(argc, argv, serve);
}
