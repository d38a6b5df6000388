// The dialer seam of outgoing HTTP: something that opens a stream connection to an address on
// behalf of a transport, instead of a direct TCP connect. Implementations are shared by every
// connection of a transport and are called from many threads at once.
#pragma once

#include <string_view>

#include "core/context.h"
#include "core/error.h"

namespace cv::proxy {

class ContextDialer {
 public:
  virtual ~ContextDialer() = default;
  // A connected stream socket to `address` ("host:port", "[v6]:port") over `network` ("tcp",
  // "tcp4", "tcp6"), in blocking mode; the caller owns and closes it. Blocks until connected,
  // failed, or `ctx` ends (then within about 50 ms).
  virtual Result<int> DialContext(const Context& ctx, std::string_view network,
                                  std::string_view address) = 0;
  Result<int> Dial(std::string_view network, std::string_view address) {
    return DialContext(Context::Background(), network, address);
  }
};

}  // namespace cv::proxy
