// The visible contract of plugin start-up: the magic cookie, the choice of the application
// protocol version and the handshake line that the host reads from standard output.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace cv::rpc {

inline constexpr int kCoreProtocolVersion = 1;
inline constexpr int kAppProtocolVersion = 2;
inline constexpr std::string_view kMagicCookieKey = "corvane_plugin_type";
inline constexpr std::string_view kMagicCookieValue = "datasource";
inline constexpr std::string_view kNotAPluginMessage =
    "This binary is a plugin. These are not meant to be executed directly.\n"
    "Please execute the program that consumes these plugins, which will\n"
    "load any plugins automatically\n";

// `cookie` is the variable's value, nullptr when unset.
bool MagicCookieMatches(const char* cookie);

struct VersionChoice {
  int version = 0;
  // One "server sent invalid plugin version %q" text per item that is not a decimal integer.
  std::vector<std::string> warnings;
};

// `host_versions` is PLUGIN_PROTOCOL_VERSIONS. The highest plugin version that the host also lists
// wins; without a match (or without a list) the plugin's lowest version is used anyway, so the
// host is the one to refuse. `plugin_versions` must not be empty.
VersionChoice ChooseProtocolVersion(std::string_view host_versions,
                                    std::vector<int> plugin_versions);

struct HandshakeFields {
  int core_version = kCoreProtocolVersion;
  int app_version = kAppProtocolVersion;
  std::string network;  // "unix"
  std::string address;  // socket path
  std::string protocol = "grpc";
  std::string server_cert;       // DER in unpadded base64; empty without mutual TLS
  bool multiplex_field = false;  // PLUGIN_MULTIPLEX_GRPC was non-empty
};

// The line without its newline: "1|2|unix|/tmp/plugin123|grpc|" (+ "|true" when multiplexing).
std::string HandshakeLine(const HandshakeFields& fields);

// Go's strconv.ParseBool: 1 t T TRUE true True (false forms likewise); anything else is false.
bool ParseBoolTrue(std::string_view s);

}  // namespace cv::rpc
