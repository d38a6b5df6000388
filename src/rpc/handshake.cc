/*
 * Covers the text side of plugin start-up: checking the cookie, picking a protocol version from
 * the host's comma-separated list, and formatting the line that announces the result. Bad list
 * items become warnings in the returned choice and do not stop the selection.
 */
#include "rpc/handshake.h"

#include <algorithm>
#include <charconv>
#include <functional>

#include <fmt/format.h>

#include "core/strings.h"

namespace cv::rpc {
namespace {

// strconv.Atoi: an optional sign and decimal digits, nothing else (no spaces).
bool parseDecimal(std::string_view s, int& out) {
  // from_chars accepts a minus but no plus, so the plus is removed by hand; "+-5" must be refused
  // here or it would parse as -5.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '-') return false;
  }
  if (s.empty()) return false;
  const char* end = s.data() + s.size();
  auto [ptr, ec] = std::from_chars(s.data(), end, out);
  // Stopping before the end rejects "2x", and a value too large for int arrives as an error code.
  return ec == std::errc() && ptr == end;
}

}  // namespace

bool MagicCookieMatches(const char* cookie) {
  return cookie != nullptr && std::string_view(cookie) == kMagicCookieValue;
}

VersionChoice ChooseProtocolVersion(std::string_view host_versions,
                                    std::vector<int> plugin_versions) {
  VersionChoice choice;
  std::vector<int> host;
  if (!host_versions.empty()) {
    for (std::string_view item : Split(host_versions, ",")) {
      int v = 0;
      if (!parseDecimal(item, v)) {
        choice.warnings.push_back(
            fmt::format("server sent invalid plugin version {}", Quote(item)));
        continue;
      }
      host.push_back(v);
    }
  }
  // Descending order makes the first match the highest and back() the lowest. With host "1,x,3"
  // and plugin {2, 3, 1}, "x" is warned about and 3 wins; with host "5" the result is 1.
  std::sort(plugin_versions.begin(), plugin_versions.end(), std::greater<>());
  for (int v : plugin_versions) {
    if (std::find(host.begin(), host.end(), v) != host.end()) {
      choice.version = v;
      return choice;
    }
  }
  choice.version = plugin_versions.empty() ? 0 : plugin_versions.back();
  return choice;
}

std::string HandshakeLine(const HandshakeFields& f) {
  std::string line = fmt::format("{}|{}|{}|{}|{}|{}", f.core_version, f.app_version, f.network,
                                 f.address, f.protocol, f.server_cert);
  if (f.multiplex_field) line += "|true";
  return line;
}

bool ParseBoolTrue(std::string_view s) {
  return s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True";
}

}  // namespace cv::rpc
