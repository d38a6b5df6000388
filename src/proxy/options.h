// The secure SOCKS proxy settings of one data source: whether it uses the proxy, how it
// authenticates, the dial time limits, and the host's client settings (absent when Corvane has not
// enabled the proxy). Plain values; a built dialer keeps copies.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "config/corvane_cfg.h"

namespace cv::proxy {

struct SocksProxyAuth {
  std::string Username;
  std::string Password;  // secret
  bool operator==(const SocksProxyAuth&) const = default;
};

struct SocksProxyTimeouts {
  std::chrono::nanoseconds Timeout = std::chrono::seconds(30);    // the whole dial; 0: none
  std::chrono::nanoseconds KeepAlive = std::chrono::seconds(30);  // TCP probes towards the proxy
  bool operator==(const SocksProxyTimeouts&) const = default;
};

struct SocksProxyOptions {
  bool Enabled = false;
  std::string DatasourceName;
  std::string DatasourceType;
  std::optional<SocksProxyAuth> Auth;
  std::optional<SocksProxyTimeouts> Timeouts;  // absent: 30 s for both
  std::optional<config::ClientCfg> ClientCfg;  // absent when Corvane has not enabled the proxy
  bool operator==(const SocksProxyOptions&) const = default;
};

}  // namespace cv::proxy
