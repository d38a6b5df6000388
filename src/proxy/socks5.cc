#include <array>
#include <charconv>
#include <vector>

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <openssl/x509v3.h>

#include "proxy/socks5_internal.h"

namespace cv::proxy::internal {
namespace {

constexpr uint8_t kVersion5 = 5;
constexpr uint8_t kCmdConnect = 1;
constexpr uint8_t kAuthNone = 0;
constexpr uint8_t kAuthUserPass = 2;
constexpr uint8_t kAuthNoAcceptable = 0xff;
constexpr uint8_t kUserPassVersion = 1;
constexpr uint8_t kAtypIPv4 = 1;
constexpr uint8_t kAtypFQDN = 3;
constexpr uint8_t kAtypIPv6 = 4;

bool isIpLiteral(const std::string& host) {
  in6_addr buf;
  return ::inet_pton(AF_INET, host.c_str(), &buf) == 1 ||
         ::inet_pton(AF_INET6, host.c_str(), &buf) == 1;
}

Status authenticate(Stream& s, uint8_t method, const std::optional<SocksProxyAuth>& auth) {
  if (method == kAuthNone) return Ok();
  if (method != kAuthUserPass || !auth)
    return Unexpected(NewError(fmt::format("unsupported authentication method {}", method)));
  const std::string& user = auth->Username;
  const std::string& pass = auth->Password;
  if (user.empty() || user.size() > 255 || pass.size() > 255)
    return Unexpected(NewError("invalid username/password"));
  std::string msg;
  msg.reserve(3 + user.size() + pass.size());
  msg.push_back(static_cast<char>(kUserPassVersion));
  msg.push_back(static_cast<char>(user.size()));
  msg += user;
  msg.push_back(static_cast<char>(pass.size()));
  msg += pass;
  if (Status st = s.WriteAll(msg); !st) return st;
  std::array<uint8_t, 2> reply{};
  if (Status st = s.ReadFull(reply); !st) return st;
  if (reply[0] != kUserPassVersion)
    return Unexpected(NewError("invalid username/password version"));
  if (reply[1] != 0) return Unexpected(NewError("username/password authentication failed"));
  return Ok();
}

}  // namespace

Status SocksConnect(Stream& s, std::string_view address,
                    const std::optional<SocksProxyAuth>& auth) {
  auto parts = SplitHostPort(address);
  if (!parts) return Unexpected(parts.error());
  const auto& [host, port_text] = *parts;
  int port = 0;
  const auto [end, ec] =
      std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port < 1 || port > 0xffff)
    return Unexpected(NewError("port number out of range " + port_text));

  std::string greeting{static_cast<char>(kVersion5)};
  if (auth) {
    greeting += {2, static_cast<char>(kAuthNone), static_cast<char>(kAuthUserPass)};
  } else {
    greeting += {1, static_cast<char>(kAuthNone)};
  }
  if (Status st = s.WriteAll(greeting); !st) return st;
  std::array<uint8_t, 2> chosen{};
  if (Status st = s.ReadFull(chosen); !st) return st;
  if (chosen[0] != kVersion5)
    return Unexpected(NewError(fmt::format("unexpected protocol version {}", chosen[0])));
  if (chosen[1] == kAuthNoAcceptable)
    return Unexpected(NewError("no acceptable authentication methods"));
  if (Status st = authenticate(s, chosen[1], auth); !st) return st;

  std::string req{static_cast<char>(kVersion5), static_cast<char>(kCmdConnect), 0};
  in_addr v4;
  in6_addr v6;
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    req.push_back(static_cast<char>(kAtypIPv4));
    req.append(reinterpret_cast<const char*>(&v4), sizeof v4);
  } else if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    req.push_back(static_cast<char>(kAtypIPv6));
    req.append(reinterpret_cast<const char*>(&v6), sizeof v6);
  } else {
    if (host.size() > 255) return Unexpected(NewError("FQDN too long"));
    req.push_back(static_cast<char>(kAtypFQDN));
    req.push_back(static_cast<char>(host.size()));
    req += host;
  }
  req.push_back(static_cast<char>(port >> 8));
  req.push_back(static_cast<char>(port & 0xff));
  if (Status st = s.WriteAll(req); !st) return st;

  std::array<uint8_t, 4> head{};
  if (Status st = s.ReadFull(head); !st) return st;
  if (head[0] != kVersion5)
    return Unexpected(NewError(fmt::format("unexpected protocol version {}", head[0])));
  if (head[1] != 0) return Unexpected(NewError("unknown error " + SocksReplyText(head[1])));
  if (head[2] != 0) return Unexpected(NewError("non-zero reserved field"));
  size_t addr_len = 0;
  switch (head[3]) {
    case kAtypIPv4:
      addr_len = 4;
      break;
    case kAtypIPv6:
      addr_len = 16;
      break;
    case kAtypFQDN: {
      std::array<uint8_t, 1> len{};
      if (Status st = s.ReadFull(len); !st) return st;
      addr_len = len[0];
      break;
    }
    default:
      return Unexpected(NewError(fmt::format("unknown address type {}", head[3])));
  }
  // The bound address and port: read so that the stream starts at the target's first byte.
  std::vector<uint8_t> bound(addr_len + 2);
  return s.ReadFull(bound);
}

std::string SocksReplyText(uint8_t code) {
  switch (code) {
    case 0:
      return "succeeded";
    case 1:
      return "general SOCKS server failure";
    case 2:
      return "connection not allowed by ruleset";
    case 3:
      return "network unreachable";
    case 4:
      return "host unreachable";
    case 5:
      return "connection refused";
    case 6:
      return "TTL expired";
    case 7:
      return "command not supported";
    case 8:
      return "address type not supported";
    default:
      return fmt::format("unknown code: {}", code);
  }
}

// The pump_ initialiser tests the member tls_, because the parameter has been moved from by then.
// This relies on tls_ being declared before pump_, as members are initialised in declaration
// order.
Socks5Dialer::Socks5Dialer(std::string proxy_address, std::optional<SocksProxyAuth> auth,
                           SocksProxyTimeouts timeouts, SslCtxPtr tls, std::string server_name)
    : proxy_address_(std::move(proxy_address)),
      auth_(std::move(auth)),
      timeouts_(timeouts),
      tls_(std::move(tls)),
      server_name_(std::move(server_name)),
      pump_(tls_ ? std::make_unique<TunnelPump>() : nullptr) {
  if (server_name_.empty()) {
    if (auto parts = SplitHostPort(proxy_address_)) server_name_ = parts->first;
  }
}

Error Socks5Dialer::opError(std::string_view address, Error cause) const {
  return MakeError<NetError>("socks connect", "tcp", fmt::format("{}->{}", proxy_address_, address),
                             std::vector<Error>{std::move(cause)});
}

Result<int> Socks5Dialer::DialContext(const Context& ctx, std::string_view network,
                                      std::string_view address) {
  if (network != "tcp" && network != "tcp4" && network != "tcp6")
    return Unexpected(opError(address, NewError("network not implemented")));
  // One deadline is fixed for the whole dial: with a 30 s time-out, 10 s spent connecting leave 20
  // s for handshake and exchange. A zero time-out sets no deadline and leaves the context as the
  // limit.
  DialLimits limits{ctx, std::nullopt};
  if (timeouts_.Timeout > std::chrono::nanoseconds::zero())
    limits.deadline = Context::Clock::now() + timeouts_.Timeout;

  auto fd = ConnectTCP(proxy_address_, timeouts_.KeepAlive, limits);
  if (!fd) return Unexpected(opError(address, fd.error()));

  if (!tls_) {
    PlainStream stream(fd->get(), proxy_address_, limits);
    if (Status st = SocksConnect(stream, address, auth_); !st)
      return Unexpected(opError(address, st.error()));
    if (Status st = SetBlocking(fd->get(), true); !st) return Unexpected(st.error());
    return fd->release();
  }

  SslPtr ssl(SSL_new(tls_.get()));
  BIO* bio = ssl ? NewNoSignalSocketBio(fd->get()) : nullptr;
  if (bio == nullptr) return Unexpected(TlsQueueError("tls: cannot create connection"));
  // With one BIO for both directions SSL_set_bio takes over its single reference, so the BIO is
  // freed with ssl and not here.
  SSL_set_bio(ssl.get(), bio, bio);
  // Must be set before the handshake, which does the check. SNI carries host names only, so for an
  // address none is sent.
  if (isIpLiteral(server_name_)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), server_name_.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl.get(), server_name_.c_str());
    SSL_set1_host(ssl.get(), server_name_.c_str());
  }
  SSL_set_connect_state(ssl.get());
  TlsStream stream(ssl.get(), fd->get(), proxy_address_, server_name_, limits);
  if (Status st = stream.Handshake(); !st) return Unexpected(opError(address, st.error()));
  if (Status st = SocksConnect(stream, address, auth_); !st)
    return Unexpected(opError(address, st.error()));
  // The pump now owns the TLS connection and its socket, so stream must not be used again. The
  // descriptor returned is the pump's local socket.
  auto local = pump_->Add(std::move(ssl), std::move(*fd));
  if (!local) return Unexpected(local.error());
  return local->release();
}

}  // namespace cv::proxy::internal
