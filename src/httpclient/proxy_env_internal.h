// The proxy choice from HTTP_PROXY, HTTPS_PROXY and NO_PROXY (upper case first, then lower
// case), with the rules users know from the host's own HTTP client: localhost and loopback
// addresses are never proxied, NO_PROXY holds host names (matching their subdomains too), ".name"
// for subdomains only, IP addresses, CIDR ranges, optional ports, or "*".
#pragma once

#include <string>

#include "core/url.h"

namespace cv::httpclient::internal {

struct ProxyEnvironment {
  std::string http_proxy;
  std::string https_proxy;
  std::string no_proxy;

  static ProxyEnvironment FromEnvironment();
  // The proxy URL to use for `target`, or "" to connect directly.
  std::string ProxyFor(const url::AbsoluteURL& target) const;
};

}  // namespace cv::httpclient::internal
