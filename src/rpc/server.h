// Construction of the gRPC server, shared by plugin mode and the standalone server: message size
// limits, the interceptor chain in the order given, and transport security.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/server_interceptor.h>

namespace cv::rpc {

inline constexpr int kDefaultMaxReceiveMessageBytes = 16777216;

struct GrpcSettings {
  // Zero or negative: 16777216.
  int max_receive_message_bytes = 0;
  // Zero or negative: no limit set, gRPC's own default applies.
  int max_send_message_bytes = 0;
};

// Makes one interceptor factory; called once per server construction, so state such as the
// server metrics belongs to one server.
using InterceptorFactoryMaker =
    std::function<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>()>;

struct ServerOptions {
  GrpcSettings settings;
  // Outermost first: the server metrics, then the server spans. Panic recovery is not in this
  // list: it runs inside every handler (rpc/recovery.h), hence after all of these.
  std::vector<InterceptorFactoryMaker> interceptors;
};

// Applies the options to `builder`, in the host's order: send limit (when set), receive limit,
// interceptors. Listening ports and credentials are the caller's.
void ConfigureServerBuilder(grpc::ServerBuilder& builder, const ServerOptions& options);

}  // namespace cv::rpc
