// A test build of the plugin entry for the multiplexed connection: a health check that answers,
// a data query whose answer is as large as the query's maxDataPoints asks (in bytes, to push past
// the stream window), and broker id 1 served by a second gRPC server with the health service.
// Built only for tests; it carries no build stamp.
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include "app/entry.h"
#include "app/plugin_mode.h"
#include "pluginv2/backend.grpc.pb.h"
#include "rpc/health.h"
#include "rpc/recovery.h"
#include "rpc/serve.h"
#include "rpc/unix_socket.h"

namespace {

class Diagnostics final : public pluginv2::Diagnostics::Service {
 public:
  grpc::Status CheckHealth(grpc::ServerContext*, const pluginv2::CheckHealthRequest*,
                           pluginv2::CheckHealthResponse* response) override {
    response->set_status(pluginv2::CheckHealthResponse::OK);
    response->set_message("testbed ok");
    return grpc::Status::OK;
  }
};

class Data final : public pluginv2::Data::Service {
 public:
  grpc::Status QueryData(grpc::ServerContext*, const pluginv2::QueryDataRequest* request,
                         pluginv2::QueryDataResponse* response) override {
    return cv::rpc::RunRecovered([&] {
      for (const pluginv2::DataQuery& q : request->queries()) {
        pluginv2::DataResponse& r = (*response->mutable_responses())[q.refid()];
        std::string frame(static_cast<size_t>(q.maxdatapoints()), '\0');
        for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<char>(i * 31 % 251);
        r.add_frames(std::move(frame));
      }
      return grpc::Status::OK;
    });
  }
};

cv::Status serve(const cv::app::Flags&) {
  Diagnostics diagnostics;
  Data data;
  cv::rpc::HealthService brokered_health;
  auto dir = cv::rpc::NewPrivateDir("");
  if (!dir) return cv::Unexpected(dir.error());
  const std::string brokered_socket = *dir + "/brokered.sock";
  grpc::ServerBuilder builder;
  builder.AddListeningPort("unix:" + brokered_socket, grpc::InsecureServerCredentials());
  builder.RegisterService(&brokered_health);
  std::unique_ptr<grpc::Server> brokered = builder.BuildAndStart();
  if (!brokered) return cv::Unexpected(cv::NewError("brokered server failed to start"));

  cv::rpc::ServeConfig config;
  config.plugins = {cv::rpc::Offer<pluginv2::Diagnostics>("diagnostics", &diagnostics),
                    cv::rpc::Offer<pluginv2::Data>("data", &data)};
  config.server = cv::app::DefaultServerOptions();
  config.brokered[1] = [brokered_socket] {
    return cv::rpc::ConnectUnix(brokered_socket);
  };
  cv::rpc::ServeOutcome outcome = cv::rpc::Serve(config);
  brokered->Shutdown(std::chrono::system_clock::now());
  ::unlink(brokered_socket.c_str());
  ::rmdir(dir->c_str());
  if (outcome.calls_abandoned) std::_Exit(0);
  return cv::Ok();
}

}  // namespace

int main(int argc, char** argv) {
  return cv::app::RunEntry(argc, argv, serve);
}
