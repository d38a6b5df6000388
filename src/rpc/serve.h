// Plugin mode of the plugin-RPC layer: everything the host sees between starting the executable
// and the end of Shutdown (cookie check, version choice, socket, automatic mutual TLS, the
// layer's services, the handshake line, the stdio redirect, ignored interrupts).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <grpcpp/impl/service_type.h>

#include "rpc/multiplex.h"
#include "rpc/server.h"

namespace cv::rpc {

// One member of the plugin set: its name in the set ("data") and the gRPC service it offers.
struct PluginService {
  std::string name;
  std::string full_name;             // "pluginv2.Data", for reflection
  grpc::Service* service = nullptr;  // not owned; must outlive Serve
};

// `Api` is the generated outer class (pluginv2::Data); `service` its implementation.
template <class Api>
PluginService Offer(std::string name, grpc::Service* service) {
  return PluginService{std::move(name), Api::service_full_name(), service};
}

struct ServeConfig {
  std::vector<PluginService> plugins;
  ServerOptions server;
  // Broker ids this plugin serves on a multiplexed connection, each with the connector to the
  // server behind it. Unused without multiplexing (plain-mode brokering is not offered).
  std::map<uint32_t, Connector> brokered;
};

struct ServeOutcome {
  // Shutdown was asked while calls ran that did not end within the grace period. The server and
  // its services were left alive for them; the process must end without running destructors.
  bool calls_abandoned = false;
};

// Serves until the host calls Shutdown, then deletes the socket and returns. Ends the process
// with status 1 when the magic cookie is wrong or the stdio pipes cannot be made. A listener or
// registration failure is logged ("plugin init error", "protocol init") and returns at once,
// without a handshake line.
ServeOutcome Serve(const ServeConfig& config);

// Ends serving as the host's Shutdown does (the socket is deleted and Serve returns), for a host
// that can no longer call it because it is gone. Asked before serving has begun, the next Serve
// stops right after its handshake.
void StopServing();

}  // namespace cv::rpc
