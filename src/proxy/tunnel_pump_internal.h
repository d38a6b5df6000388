// Carries the bytes of TLS connections to the proxy: each tunnel joins one TLS connection to one
// end of a loopback TCP pair whose other end the transport (libcurl) reads and writes as if it
// were the connection itself. One thread per pump serves all of its tunnels with epoll, so idle
// pooled connections cost no thread. A tunnel ends when either side closes or fails; the pump's
// destructor ends them all. Add may be called from any thread.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/error.h"
#include "proxy/net_internal.h"

namespace cv::proxy::internal {

class TunnelPump {
 public:
  TunnelPump();
  TunnelPump(const TunnelPump&) = delete;
  TunnelPump& operator=(const TunnelPump&) = delete;
  ~TunnelPump();

  // Takes the TLS connection (its BIO on `net`) and returns the caller's end of a new loopback
  // pair, in blocking mode. Fails with the socket or epoll error.
  Result<UniqueFd> Add(SslPtr ssl, UniqueFd net);

  // Tunnels still open, for tests.
  size_t Active() const { return active_.load(); }

 private:
  struct Tunnel;
  Status startLocked();
  void run();

  std::mutex mu_;
  std::vector<std::unique_ptr<Tunnel>> incoming_;
  bool stopping_ = false;
  UniqueFd epoll_;
  UniqueFd wake_;  // eventfd: new tunnels or stop
  std::thread thread_;
  std::atomic<size_t> active_{0};
};

}  // namespace cv::proxy::internal
