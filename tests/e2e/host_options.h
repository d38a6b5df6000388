// How the end-to-end tests start an executable: as the host starts a data-source plugin, with
// none of the variables of the other modes inherited from the shell that runs the tests.
#pragma once

#include <string>

#include "plugin_process.h"
#include "rpc/handshake.h"

namespace cvhost::test {

inline LaunchOptions HostLaunchOptions(const char* exe) {
  LaunchOptions o;
  o.executable = exe;
  o.env[std::string(cv::rpc::kMagicCookieKey)] = std::string(cv::rpc::kMagicCookieValue);
  o.env["PLUGIN_PROTOCOL_VERSIONS"] = "2";
  o.env["PLUGIN_MULTIPLEX_GRPC"] = std::nullopt;
  o.env["PLUGIN_CLIENT_CERT"] = std::nullopt;
  o.env["CV_PLUGIN_GRPC_ADDRESS_GRAPHITE"] = std::nullopt;
  return o;
}

}  // namespace cvhost::test
