// Hostile SOCKS5 proxy answers for the client's side of the exchange: whatever the proxy sends as
// method choice, authentication reply and connect reply must end in success or an error, never a
// crash, a sanitizer report, a hang or an allocation beyond the reply's own bounds. The first byte
// picks the dial (with or without a password, the target's address form); the rest is the proxy.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unistd.h>

#include <sys/socket.h>

#include "core/context.h"
#include "fuzz_socket.h"
#include "proxy/net_internal.h"
#include "proxy/socks5_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace cv::proxy::internal;
  if (size == 0) return 0;
  const uint8_t dial = data[0];
  static const std::string kTargets[] = {"graphite:8080", "10.0.0.1:80", "[::1]:443",
                                         std::string(255, 'h') + ":1"};
  const std::string& target = kTargets[(dial >> 1) % 4];
  std::optional<cv::proxy::SocksProxyAuth> auth;
  if (dial & 1) auth = cv::proxy::SocksProxyAuth{"user", "secret"};

  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return 0;
  // The proxy's whole answer is in the socket before the exchange starts, then its end closes
  // for writing: a client that wants more reads the end of the stream instead of waiting.
  // What the client writes stays unread in a buffer far larger than its requests.
  if (cv::fuzz::SendAll(pair[1], data + 1, size - 1)) {
    ::shutdown(pair[1], SHUT_WR);
    const cv::Context ctx = cv::Context::Background();
    const DialLimits limits{ctx, std::nullopt};
    PlainStream stream(pair[0], "proxy:1080", limits);
    (void)SocksConnect(stream, target, auth);
  }
  ::close(pair[0]);
  ::close(pair[1]);
  return 0;
}
