// Connection multiplexing (PLUGIN_MULTIPLEX_GRPC): the host connects once to the plugin's Unix
// socket and runs a yamux session on that connection, in which every gRPC connection, the main
// one and brokered ones, is a stream.
//
// Design. grpc++ cannot serve a connection object of ours, so the plugin keeps its gRPC server on
// a private Unix socket (in a fresh directory with bits 0700, the same server options and, with
// automatic mutual TLS, the same TLS credentials, so TLS runs inside each stream as the host
// expects) and accepts the host's connection itself. Each stream the host opens is bridged to a
// new connection to that private socket (rpc/yamux.h pumps the bytes both ways under yamux flow
// control), so the gRPC server sees one ordinary transport connection per stream. Streams that
// follow an acknowledged broker knock are bridged to the connector of the knocked service
// instead; any other stream belongs to the main server. The session answers pings on its own
// reader, sends Go Away on shutdown, and its end (the host's socket closing) ends serving.
//
// fd adoption (grpc::AddInsecureChannelFromFd) would spare the private socket, but grpc++ 1.51
// allows it for insecure servers only; one path for both cases keeps TLS and plain serving alike.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/error.h"
#include "plugin/grpc_broker.pb.h"
#include "rpc/yamux.h"

namespace cv::rpc {

// A new connection to a local server, as a connected socket the caller then owns.
using Connector = std::function<Result<int>()>;

// Connects to the Unix socket at `path`.
[[nodiscard]] Result<int> ConnectUnix(const std::string& path);

class Multiplexer {
 public:
  // Accepts exactly one connection on `listener` (a listening socket; taken over and closed
  // after the accept or at Shutdown) and serves a yamux session on it, bridging streams to
  // `main`. `on_end` runs once, on a session thread, when the session ends.
  static std::unique_ptr<Multiplexer> Start(int listener, Connector main,
                                            std::function<void()> on_end);
  ~Multiplexer();
  Multiplexer(const Multiplexer&) = delete;
  Multiplexer& operator=(const Multiplexer&) = delete;

  // Serves broker id `service_id` with `connector`: a host's knock for it is acknowledged and the
  // next stream the host opens goes there.
  void ServeBrokered(uint32_t service_id, Connector connector);

  // The reply to a knock of the host: an ack, after which the next host stream belongs to the
  // id, or, for an id nothing serves, an ack carrying the error "no listener for id N", which
  // fails the host's dial at once instead of after its time-out.
  plugin::ConnInfo AnswerKnock(const plugin::ConnInfo& knock);

  // Go Away, then the end of every stream and of the connection.
  void Shutdown();

 private:
  Multiplexer() = default;
  void acceptLoop();
  Result<int> route(uint32_t stream_id);

  int listener_ = -1;
  int wake_[2] = {-1, -1};
  Connector main_;
  std::function<void()> on_end_;
  std::thread acceptor_;

  std::mutex mu_;
  std::map<uint32_t, Connector> brokered_;
  std::deque<uint32_t> armed_;  // acknowledged knocks, in order; each takes the next stream
  std::unique_ptr<yamux::Session> session_;
  bool shut_down_ = false;
};

}  // namespace cv::rpc
