/*
 * Turns URL text into its parts and back, in two separate forms. ParseAbsoluteURL fills a
 * ParsedURL whose host, port and userinfo stand apart, and ResolveReference builds another from a
 * base and a reference, reusing the same splitting helpers. ParseURL instead yields a URL whose
 * host keeps its brackets and port, and reports failures as errors with a reason rather than an
 * empty optional. Each form has its own String(), which puts back the delimiters that parsing took
 * away. Parse errors quote their input through RedactURLPassword. The functions share no mutable
 * state.
 */
#include "httpclient/url.h"

#include <vector>

#include <arpa/inet.h>
#include <fmt/format.h>

#include "core/strings.h"
#include "httpclient/url_internal.h"

namespace cv::httpclient::internal {

std::string ParsedURL::PortOrDefault() const {
  if (!port.empty()) return port;
  // An empty port covers both "host" and "host:". Every scheme but https gets 80; the comparison
  // needs the lower-case scheme that parseAbsolute stores.
  return scheme == "https" ? "443" : "80";
}

std::string ParsedURL::HostPort() const {
  // The host is stored without brackets, so a ':' in it marks IPv6. Without the brackets put back,
  // "::1" and 8080 would run together as "::1:8080" instead of "[::1]:8080".
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + PortOrDefault();
}

std::string ParsedURL::String() const {
  std::string out = scheme + "://";
  if (!userinfo.empty()) out += userinfo + "@";
  out += host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (!port.empty()) out += ":" + port;
  out += path;
  // has_query keeps a bare trailing "?" through a round trip, while an empty fragment loses its
  // "#".
  if (has_query) out += "?" + query;
  if (!fragment.empty()) out += "#" + fragment;
  return out;
}

namespace {

// Assigns only the parts it finds, so userinfo and port must be empty on entry. On false, u may
// already be partly filled; callers drop it.
bool splitAuthority(std::string_view authority, ParsedURL& u) {
  // The last '@' ends the userinfo, so "a@b@host" names "host" and the rest is userinfo.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    u.userinfo.assign(authority.substr(0, at));
    authority.remove_prefix(at + 1);
  }
  const bool bracketed = !authority.empty() && authority.front() == '[';
  if (bracketed) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return false;
    // For "[::1]:80", close is 4, so three bytes from index 1 give "::1", and what remains is
    // ":80".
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
  // Only an IPv6 literal holds ':', and only in brackets, and no host holds a bracket: String()
  // brackets a host with ':' and would otherwise write a URL that names another host.
  for (char c : u.host)
    if ((c == ':' && !bracketed) || c == '[' || c == ']') return false;
  return true;
}

void splitPathQueryFragment(std::string_view rest, ParsedURL& u) {
  // The fragment goes first, because a '?' after '#' belongs to the fragment: "/a#b?c" has no
  // query.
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
  // npos means the authority runs to the end. It works as a length for substr but not as a start,
  // so callers test for it before taking the remainder.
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
  // Noted before splitting, since the loop drops the segments that show it: "/a/b/.." must become
  // "/a/", not "/a".
  const bool trailing = path.ends_with("/") || path.ends_with("/.") || path.ends_with("/..") ||
                        path == "." || path == "..";
  for (std::string_view seg : Split(path, "/")) {
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // A ".." with nothing left to remove is ignored, so a path can't climb above its root:
      // "/../a" gives "/a".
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
  // With no segments left, an absolute path is already "/", and a second slash would make it "//".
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
    // Folded in place before the check, so that "HTTPS" passes and later comparisons with "https"
    // hold.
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

// Tries the forms of a reference from the most complete to the least: a full URL, "//host/path",
// then path, query or fragment alone. Whatever the reference doesn't supply comes from base.
// Returns nullopt only when a full URL or an authority fails to parse.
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
    // splitAuthority leaves absent parts untouched, so without these clears the base's credentials
    // and port would carry over to the new host.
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
    // An empty path keeps the base's path, and also its query unless the reference has one, even
    // an empty one: "#top" changes only the fragment, "?" empties the query.
    if (r.has_query) {
      u.query = r.query;
      u.has_query = true;
    }
  } else {
    if (r.path.front() == '/') {
      u.path = removeDotSegments(r.path);
    } else {
      // Replaces what follows the last slash of the base path: "/a/b" with "c" gives "/a/c". An
      // empty base path counts as "/", so the merged path stays apart from the host.
      std::string merged = base.path.empty() ? "/" : base.path.substr(0, base.path.rfind('/') + 1);
      u.path = removeDotSegments(merged + r.path);
    }
    // Once the reference has a path, the base's query is dropped even if the reference has none.
    u.query = r.query;
    u.has_query = r.has_query;
  }
  u.fragment = r.fragment;
  return u;
}

bool IsLoopbackHost(std::string_view host) {
  if (EqualFold(host, "localhost")) return true;
  // inet_pton needs a terminated string, which a string_view doesn't promise.
  std::string h(host);
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

}  // namespace cv::httpclient::internal

namespace cv::httpclient {
namespace {

Error parseError(std::string_view text, std::string_view reason) {
  return NewError(fmt::format("parse {}: {}", Quote(RedactURLPassword(text)), reason));
}

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Valid only after isHex. Setting bit 0x20 folds upper case to lower, so 'B' becomes 'b' and gives
// 11.
int hexValue(char c) {
  return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
}
bool isAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The first invalid escape of s, or empty.
std::string_view badEscape(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // Also catches an escape cut off by the end: "a%4" yields "%4", as substr stops at the end of
    // the text.
    if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return s.substr(i, 3);
    i += 2;
  }
  return {};
}

// Why `host` (with its port) cannot be a host, or empty. A host may escape only bytes outside
// ASCII, and "%25" for the '%' of an IPv6 zone.
std::string checkHost(std::string_view host) {
  // Brackets and ':' are allowed because the caller passes the host together with its port.
  static constexpr std::string_view kAllowed = "-_.~!$&'()*+,;=:[]<>\"";
  for (size_t i = 0; i < host.size(); ++i) {
    const auto c = static_cast<unsigned char>(host[i]);
    if (c == '%') {
      // A first digit below 8 means the escape decodes to ASCII: "%41" is refused, "%C3" passes,
      // and "%25" is the one exception.
      if (i + 2 >= host.size() || !isHex(host[i + 1]) || !isHex(host[i + 2]) ||
          (hexValue(host[i + 1]) < 8 && host.substr(i, 3) != "%25"))
        return fmt::format("invalid URL escape {}", Quote(host.substr(i, 3)));
      i += 2;
    } else if (c < 0x80 && !isAlnum(c) &&
               kAllowed.find(static_cast<char>(c)) == std::string_view::npos) {
      return fmt::format("invalid character {} in host name", Quote(host.substr(i, 1)));
    }
  }
  return {};
}

// Bytes that a path may hold as they are; '%' begins an escape, checked before.
bool pathByte(unsigned char c) {
  return isAlnum(c) || std::string_view("-_.~!$&'()*+,;=:@/%[]").find(static_cast<char>(c)) !=
                           std::string_view::npos;
}

std::string escapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (const char ch : path) {
    // Must be unsigned: a negative char would give a negative index into kHex. The byte 0xC3
    // becomes "%C3".
    const auto c = static_cast<unsigned char>(ch);
    if (pathByte(c)) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

// Peels off the fragment, scheme, query and authority in that order; what is left is the path.
// Each step relies on the delimiters removed before it.
Result<URL> ParseURL(std::string_view text) {
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f)
      return Unexpected(parseError(text, "net/url: invalid control character in URL"));
  URL u;
  std::string_view rest = text;
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    u.fragment = std::string(rest.substr(hash + 1));
    u.has_fragment = true;
    rest = rest.substr(0, hash);
  }
  // scheme: a letter, then letters, digits, + - . up to ':'
  for (size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (alpha) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      // A scheme can't begin with a digit or sign, so the text is then treated as having none.
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Unexpected(parseError(text, "missing protocol scheme"));
      u.scheme = ToLower(rest.substr(0, i));
      rest.remove_prefix(i + 1);
    }
    break;
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    // Remembers a bare "?", which an empty raw_query alone couldn't tell from no query at all.
    u.force_query = u.raw_query.empty();
    rest = rest.substr(0, q);
  }
  if (!rest.empty() && rest[0] != '/') {
    if (!u.scheme.empty()) {
      // A scheme without a following slash, as in "mailto:a@b", keeps its remainder unparsed, and
      // the host and path checks below don't apply to it.
      u.opaque = std::string(rest);
      return u;
    }
    // Else "host:port" without a scheme, or a blank before "http:", would pass as a path.
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos)
      return Unexpected(parseError(text, "first path segment in URL cannot contain colon"));
  }
  if ((!u.scheme.empty() || rest.substr(0, 3) != "///") && rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    // Looking for '/' is enough here, since any '?' or '#' is already cut off.
    size_t end = rest.find('/');
    std::string_view authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    u.has_authority = true;
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      u.userinfo = std::string(authority.substr(0, at));
      authority.remove_prefix(at + 1);
    }
    std::string_view port;
    if (!authority.empty() && authority[0] == '[') {
      size_t close = authority.rfind(']');
      if (close == std::string_view::npos)
        return Unexpected(parseError(text, "missing ']' in host"));
      port = authority.substr(close + 1);
      if (!port.empty() && port[0] != ':')
        return Unexpected(parseError(text, fmt::format("invalid port {} after host", Quote(port))));
    } else if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
      port = authority.substr(colon);
    }
    // Starts at 1 to skip the colon that port still carries, so an empty port, as in "host:",
    // passes.
    for (size_t i = 1; i < port.size(); ++i)
      if (port[i] < '0' || port[i] > '9')
        return Unexpected(parseError(text, fmt::format("invalid port {} after host", Quote(port))));
    if (std::string why = checkHost(authority); !why.empty())
      return Unexpected(parseError(text, why));
    u.host = std::string(authority);
  }
  // Has to precede escapePath, which copies '%' through on the assumption that each one begins a
  // valid escape.
  if (auto bad = badEscape(rest); !bad.empty())
    return Unexpected(parseError(text, fmt::format("invalid URL escape {}", Quote(bad))));
  u.path = escapePath(rest);
  return u;
}

std::string URL::String() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (!scheme.empty() || has_authority || !host.empty() || !userinfo.empty()) {
      if (has_authority || !host.empty() || path.substr(0, 1) == "/") {
        out += "//";
        if (!userinfo.empty()) out += userinfo + "@";
        out += host;
      }
    }
    // Without this slash, a path set as "x" would run into the host and change its name.
    if (!path.empty() && path[0] != '/' && !host.empty()) out += '/';
    out += path;
  }
  if (force_query || !raw_query.empty()) out += "?" + raw_query;
  if (has_fragment) out += "#" + fragment;
  return out;
}

std::string RedactURLPassword(std::string_view url) {
  // The authority follows the first "//" of "scheme://" (or of a text that begins with "//"); a
  // text with junk in front of its scheme is still redacted, since it is quoted in its parse error.
  size_t start = 2;
  if (!url.starts_with("//")) {
    start = url.find("://");
    if (start == std::string_view::npos) return std::string(url);
    start += 3;
  }
  size_t end = start;
  while (end < url.size() && url[end] != '/' && url[end] != '?' && url[end] != '#') ++end;
  const std::string_view authority = url.substr(start, end - start);
  // The last '@' and the first ':' before it bound the password, so one that itself holds '@' or
  // ':' is masked whole.
  const size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  const size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string out;
  out.reserve(url.size());
  out.append(url.substr(0, start + colon + 1)).append("***").append(url.substr(start + at));
  return out;
}

}  // namespace cv::httpclient
