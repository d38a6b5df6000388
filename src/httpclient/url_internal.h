// URL pieces that the transport and the client need: scheme, host and port for pooling and proxy
// choice, and reference resolution for redirects.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace cv::httpclient::internal {

struct ParsedURL {
  std::string scheme;    // lower case
  std::string userinfo;  // without '@'
  std::string host;      // without brackets for IPv6
  std::string port;      // as written; may be empty
  std::string path;      // may be empty
  std::string query;     // without '?'; may be empty
  bool has_query = false;
  std::string fragment;

  // The port written or the scheme's default ("80", "443").
  std::string PortOrDefault() const;
  // host:port with brackets around IPv6 literals.
  std::string HostPort() const;
  std::string String() const;
};

// Absolute URLs only ("scheme://host..."); nullopt otherwise.
std::optional<ParsedURL> ParseAbsoluteURL(std::string_view url);
// The target of `ref` (a Location value) seen from `base` (RFC 3986 section 5.2).
std::optional<ParsedURL> ResolveReference(const ParsedURL& base, std::string_view ref);

bool IsLoopbackHost(std::string_view host);

}  // namespace cv::httpclient::internal
