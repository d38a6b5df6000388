#include "httpclient/url_internal.h"

#include <arpa/inet.h>

#include <vector>

#include "core/strings.h"

namespace cv::httpclient::internal {

std::string ParsedURL::PortOrDefault() const {
  if (!port.empty()) return port;
  return scheme == "https" ? "443" : "80";
}

std::string ParsedURL::HostPort() const {
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + PortOrDefault();
}

std::string ParsedURL::String() const {
  std::string out = scheme + "://";
  if (!userinfo.empty()) out += userinfo + "@";
  out += host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (!port.empty()) out += ":" + port;
  out += path;
  if (has_query) out += "?" + query;
  if (!fragment.empty()) out += "#" + fragment;
  return out;
}

namespace {

bool splitAuthority(std::string_view authority, ParsedURL& u) {
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    u.userinfo.assign(authority.substr(0, at));
    authority.remove_prefix(at + 1);
  }
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return false;
    u.host.assign(authority.substr(1, close - 1));
    authority.remove_prefix(close + 1);
    if (!authority.empty()) {
      if (authority.front() != ':') return false;
      u.port.assign(authority.substr(1));
    }
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    u.host.assign(authority.substr(0, colon));
    u.port.assign(authority.substr(colon + 1));
  } else {
    u.host.assign(authority);
  }
  for (char c : u.port)
    if (c < '0' || c > '9') return false;
  return true;
}

void splitPathQueryFragment(std::string_view rest, ParsedURL& u) {
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    u.fragment.assign(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.query.assign(rest.substr(q + 1));
    u.has_query = true;
    rest = rest.substr(0, q);
  }
  u.path.assign(rest);
}

// Where the authority of `rest` ends; find_first_of would search the three bytes once per byte of
// it, and every request's URL is parsed.
size_t authorityEnd(std::string_view rest) {
  for (size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    if (c == '/' || c == '?' || c == '#') return i;
  }
  return std::string_view::npos;
}

// RFC 3986 section 5.2.4.
std::string removeDotSegments(std::string_view path) {
  std::vector<std::string_view> out;
  const bool absolute = !path.empty() && path.front() == '/';
  const bool trailing = path.ends_with("/") || path.ends_with("/.") || path.ends_with("/..") ||
                        path == "." || path == "..";
  for (std::string_view seg : Split(path, "/")) {
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!out.empty()) out.pop_back();
      continue;
    }
    out.push_back(seg);
  }
  std::string result = absolute ? "/" : "";
  for (size_t i = 0; i < out.size(); ++i) {
    if (i > 0) result += '/';
    result += out[i];
  }
  if (trailing && !out.empty()) result += '/';
  return result;
}

}  // namespace

namespace {

bool parseAbsolute(std::string_view url, ParsedURL& u) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return false;
  u.scheme.assign(url.substr(0, sep));
  for (char& c : u.scheme) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))
      return false;
  }
  std::string_view rest = url.substr(sep + 3);
  const size_t end = authorityEnd(rest);
  if (!splitAuthority(rest.substr(0, end), u)) return false;
  if (end != std::string_view::npos) splitPathQueryFragment(rest.substr(end), u);
  return true;
}

}  // namespace

std::optional<ParsedURL> ParseAbsoluteURL(std::string_view url) {
  // Built in place and returned as it is: moving its seven strings would cost as much as the parse.
  std::optional<ParsedURL> parsed(std::in_place);
  if (!parseAbsolute(url, *parsed)) parsed.reset();
  return parsed;
}

std::optional<ParsedURL> ResolveReference(const ParsedURL& base, std::string_view ref) {
  if (ref.find("://") != std::string_view::npos) {
    auto colon = ref.find(':');
    auto first_special = authorityEnd(ref);
    if (first_special == std::string_view::npos || colon < first_special) {
      auto u = ParseAbsoluteURL(ref);
      if (u) u->path = removeDotSegments(u->path);
      return u;
    }
  }
  ParsedURL u = base;
  u.fragment.clear();
  if (ref.starts_with("//")) {
    ref.remove_prefix(2);
    const size_t end = authorityEnd(ref);
    u.userinfo.clear();
    u.port.clear();
    if (!splitAuthority(ref.substr(0, end), u)) return std::nullopt;
    u.path.clear();
    u.query.clear();
    u.has_query = false;
    if (end != std::string_view::npos) splitPathQueryFragment(ref.substr(end), u);
    u.path = removeDotSegments(u.path);
    return u;
  }
  ParsedURL r;
  splitPathQueryFragment(ref, r);
  if (r.path.empty()) {
    if (r.has_query) {
      u.query = r.query;
      u.has_query = true;
    }
  } else {
    if (r.path.front() == '/') {
      u.path = removeDotSegments(r.path);
    } else {
      std::string merged = base.path.empty() ? "/" : base.path.substr(0, base.path.rfind('/') + 1);
      u.path = removeDotSegments(merged + r.path);
    }
    u.query = r.query;
    u.has_query = r.has_query;
  }
  u.fragment = r.fragment;
  return u;
}

bool IsLoopbackHost(std::string_view host) {
  if (EqualFold(host, "localhost")) return true;
  std::string h(host);
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

}  // namespace cv::httpclient::internal
