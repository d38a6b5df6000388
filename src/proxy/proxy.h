// The secure SOCKS proxy: a data source's outgoing connections opened through Corvane's SOCKS5
// proxy, reached over mutual TLS (or plain TCP when the host allows it), with the target's name
// resolved by the proxy. A Client and the dialers it makes are immutable once built and are shared
// by every thread of the data source's transport.
//
// How a connection through the proxy reaches libcurl. libcurl's own SOCKS code cannot run over a
// TLS hop, so the dialer does the whole way itself and hands libcurl a connected socket:
//   1. A TCP connect to the proxy, then the TLS handshake (client certificate, the configured roots
//      only, TLS 1.3 at least), then the SOCKS5 greeting, user name and password, and CONNECT.
//   2. With TLS, the dialer makes a loopback TCP pair; one end goes to libcurl, the other joins
//      the TLS connection inside the dialer's tunnel pump (one epoll thread per dialer carrying
//      all of its tunnels). Without TLS, the TCP socket to the proxy itself goes to libcurl. (Not a
//      Unix socket pair: libcurl 7.88 calls connect() on the socket it is handed, which only a TCP
//      socket fresh from a non-blocking connect answers with success; see tunnel_pump.cc.)
//   3. libcurl speaks HTTP (and TLS to the target, when the URL is https) over that socket as over
//      any connection: CurlDialBinding installs the open-socket hook, marks the socket as already
//      connected, and keeps libcurl from resolving the target's name itself.
// So the transport's pool, keep-alive and time-outs stay as they are: a pooled connection is the
// socket libcurl holds, and it lives until libcurl closes it or the proxy side ends (the pump then
// closes libcurl's end, which libcurl sees as a closed connection). The dial itself is bounded by
// the proxy options' time-out and the request's context.
#pragma once

#include <memory>
#include <optional>

#include "core/error.h"
#include "proxy/dialer.h"
#include "proxy/options.h"

namespace cv::proxy {

class Client {
 public:
  explicit Client(std::optional<SocksProxyOptions> options) : options_(std::move(options)) {}

  // Options present, Enabled, and the host's client settings present.
  bool SecureSocksProxyEnabled() const;

  // When enabled, points `transport_dialer` (a transport's dial hook; null means direct dials) at
  // a new proxy dialer; otherwise leaves it unchanged. Fails as NewSecureSocksProxyContextDialer.
  Status ConfigureSecureSocksHTTPProxy(std::shared_ptr<ContextDialer>& transport_dialer) const;

  // The instrumented SOCKS5 dialer. Fails with "proxy not enabled", or "instantiating tls dialer:
  // <cause>" when the TLS material does not load ("root ca is invalid", ...). Without Timeouts in
  // the options, 30 s is used for both the time-out and the keep-alive.
  Result<std::shared_ptr<ContextDialer>> NewSecureSocksProxyContextDialer() const;

  const std::optional<SocksProxyOptions>& Options() const { return options_; }

 private:
  std::optional<SocksProxyOptions> options_;
};

[[nodiscard]] inline Client New(std::optional<SocksProxyOptions> options) {
  return Client(std::move(options));
}

}  // namespace cv::proxy
