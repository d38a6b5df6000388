// The SOCKS5 client (RFC 1928, with RFC 1929 user name and password) over a plain TCP or a mutual
// TLS connection to the proxy. The target's name travels to the proxy unresolved, so names that
// only the proxy's network knows work. Shared by all dials of a transport; keeps no per-dial
// state outside the dial.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "proxy/dialer.h"
#include "proxy/net_internal.h"
#include "proxy/options.h"
#include "proxy/tunnel_pump_internal.h"

namespace cv::proxy::internal {

class Socks5Dialer final : public ContextDialer {
 public:
  // `tls` null: plain TCP to the proxy. `server_name` empty: the host of `proxy_address`.
  Socks5Dialer(std::string proxy_address, std::optional<SocksProxyAuth> auth,
               SocksProxyTimeouts timeouts, SslCtxPtr tls, std::string server_name);

  // Every failure of the exchange reads "socks connect tcp <proxy>-><address>: <cause>" and is a
  // NetError; only local resource failures after it (socket pair, epoll) are plain errors.
  Result<int> DialContext(const Context& ctx, std::string_view network,
                          std::string_view address) override;

  size_t ActiveTunnelsForTest() const { return pump_ ? pump_->Active() : 0; }

 private:
  Error opError(std::string_view address, Error cause) const;

  const std::string proxy_address_;
  const std::optional<SocksProxyAuth> auth_;
  const SocksProxyTimeouts timeouts_;
  const SslCtxPtr tls_;
  std::string server_name_;
  const std::unique_ptr<TunnelPump> pump_;  // only with TLS
};

// The exchange over a connected stream to the proxy, up to the target's first byte: greeting,
// authentication, connect request and reply.
Status SocksConnect(Stream& s, std::string_view address, const std::optional<SocksProxyAuth>& auth);

// The reply code's text ("connection refused", "unknown code: 42").
std::string SocksReplyText(uint8_t code);

}  // namespace cv::proxy::internal
