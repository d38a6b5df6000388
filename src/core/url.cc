/*
 * Parses, resolves, prints and escapes URLs through two models. ParseURL fills a URL, whose host
 * keeps its port and brackets and whose path is stored escaped, and explains a refusal in an
 * Error. ParseAbsoluteURL fills an AbsoluteURL, with host and port apart and the brackets removed,
 * and answers a refusal with nullopt. ResolveReference reuses the splitting helpers of the second
 * model and cleans paths through resolveDots(), which CleanPath and JoinPath share. The functions
 * keep no state between calls.
 */
#include "core/url.h"

#include <algorithm>

#include <arpa/inet.h>
#include <fmt/format.h>

#include "core/strings.h"

namespace cv::url {
namespace {

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// c must have passed isHex. Setting bit 0x20 folds upper case to lower, so 'F' and 'f' both give
// 15.
int hexValue(char c) {
  return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
}
bool isAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
// A '%' at s[i] that two hex digits follow.
bool validEscapeAt(std::string_view s, size_t i) {
  return i + 2 < s.size() && isHex(s[i + 1]) && isHex(s[i + 2]);
}

// The first invalid escape of s, or empty.
std::string_view badEscape(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // Fewer than three bytes come back when the text ends inside the escape, but at least the '%',
    // so a hit is never empty.
    if (!validEscapeAt(s, i)) return s.substr(i, 3);
    i += 2;
  }
  return {};
}

// Decodes in a single pass: "%2541" becomes "%41" and is not decoded again. One bad escape fails
// the whole string. The result may hold arbitrary bytes, including NUL and '/'.
std::optional<std::string> unescape(std::string_view s, bool plus_is_blank) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      if (!validEscapeAt(s, i)) return std::nullopt;
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else if (s[i] == '+' && plus_is_blank) {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

// Beyond the characters shared by all encodings a query component keeps nothing, so '&', '=' and
// '+' inside a value cannot be taken for syntax.
bool keptAsIs(unsigned char c, Encoding encoding) {
  if (isAlnum(c) || c == '-' || c == '_' || c == '.' || c == '~') return true;
  switch (encoding) {
    case Encoding::kQueryComponent:
      return false;
    case Encoding::kPath:
      return std::string_view("$&+,/:;=@").find(static_cast<char>(c)) != std::string_view::npos;
    // '%' is kept because the text already holds escapes: "%20" stays, where kPath would make it
    // "%2520". Escapes must be checked beforehand, as ParseURL does with badEscape().
    case Encoding::kEncodedPath:
      return std::string_view("!$&'()*+,;=:@/%[]").find(static_cast<char>(c)) !=
             std::string_view::npos;
  }
  return false;
}

// ".", ".." and empty segments resolved; a ".." that has nothing left to remove is kept when
// `keep_excess_parents`, else dropped.
std::vector<std::string_view> resolveDots(std::string_view path, bool keep_excess_parents) {
  // The segments are views into path, which must outlive them.
  std::vector<std::string_view> parts;
  for (std::string_view seg : Split(path, "/")) {
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // A kept ".." is not removed by a later one: with keep_excess_parents "../.." leaves two
      // segments, while "a/.." leaves none.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (keep_excess_parents) {
        parts.push_back(seg);
      }
      continue;
    }
    parts.push_back(seg);
  }
  return parts;
}

std::string joinSegments(const std::vector<std::string_view>& parts, bool rooted) {
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out;
}

// RFC 3986 section 5.2.4.
std::string removeDotSegments(std::string_view path) {
  // Splitting loses the sign that a path names a directory, so it is noted first: "/a/b/.." leaves
  // the one segment a and becomes "/a/".
  const bool trailing = path.ends_with("/") || path.ends_with("/.") || path.ends_with("/..") ||
                        path == "." || path == "..";
  const auto parts = resolveDots(path, /*keep_excess_parents=*/false);
  std::string result = joinSegments(parts, !path.empty() && path.front() == '/');
  // With no segments left the result is already "/" or empty, and another slash would give "//" or
  // root a relative path.
  if (trailing && !parts.empty()) result += '/';
  return result;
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

// True for an empty string, which lets "host:" through with an empty port.
bool allDigits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// text is the whole URL as given; a password that FindPassword() locates in it shows as the mask
// in the message.
Error parseError(std::string_view text, std::string_view reason) {
  return NewError(fmt::format("parse {}: {}", Quote(RedactPassword(text, kPasswordMask)), reason));
}

// Why `host` (with its port) cannot be a host, or empty. A host may escape only bytes outside
// ASCII, and "%25" for the '%' of an IPv6 zone.
std::string checkHost(std::string_view host) {
  static constexpr std::string_view kAllowed = "-_.~!$&'()*+,;=:[]<>\"";
  for (size_t i = 0; i < host.size(); ++i) {
    const auto c = static_cast<unsigned char>(host[i]);
    if (c == '%') {
      // A first hex digit below 8 means an ASCII byte: "%41" is refused and "%C3" passes.
      if (!validEscapeAt(host, i) || (hexValue(host[i + 1]) < 8 && host.substr(i, 3) != "%25"))
        return fmt::format("invalid URL escape {}", Quote(host.substr(i, 3)));
      i += 2;
    } else if (c < 0x80 && !isAlnum(c) &&
               kAllowed.find(static_cast<char>(c)) == std::string_view::npos) {
      return fmt::format("invalid character {} in host name", Quote(host.substr(i, 1)));
    }
  }
  return {};
}

// Assigns userinfo and port only when the authority has them, so a caller that reuses u must clear
// both first. On false, u may be partly filled.
bool splitAuthority(std::string_view authority, AbsoluteURL& u) {
  // The last '@' separates, so "a@b@host" gives userinfo "a@b" and host "host".
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    u.userinfo.assign(authority.substr(0, at));
    authority.remove_prefix(at + 1);
  }
  const bool bracketed = !authority.empty() && authority.front() == '[';
  if (bracketed) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return false;
    // "[::1]:8080" gives host "::1" and port "8080"; HostPort() and String() put the brackets
    // back.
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
  if (!allDigits(u.port)) return false;
  // Only an IPv6 literal holds ':', and only in brackets, and no host holds a bracket: String()
  // brackets a host with ':' and would otherwise write a URL that names another host.
  for (char c : u.host)
    if ((c == ':' && !bracketed) || c == '[' || c == ']') return false;
  return true;
}

void splitPathQueryFragment(std::string_view rest, AbsoluteURL& u) {
  // The fragment goes first because it may hold a '?': "/a#b?c" has path "/a", fragment "b?c" and
  // no query.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    u.fragment.assign(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.query.assign(rest.substr(q + 1));
    // Tells "/a?" from "/a", which an empty query string alone could not.
    u.has_query = true;
    rest = rest.substr(0, q);
  }
  u.path.assign(rest);
}

bool parseAbsolute(std::string_view url, AbsoluteURL& u) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return false;
  u.scheme.assign(url.substr(0, sep));
  for (char& c : u.scheme) {
    // PortOrDefault() relies on the lower case when it compares with "https".
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (!(isAlnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) return false;
  }
  std::string_view rest = url.substr(sep + 3);
  const size_t end = authorityEnd(rest);
  if (!splitAuthority(rest.substr(0, end), u)) return false;
  if (end != std::string_view::npos) splitPathQueryFragment(rest.substr(end), u);
  return true;
}

}  // namespace

Result<URL> ParseURL(std::string_view text) {
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f)
      return Unexpected(parseError(text, "net/url: invalid control character in URL"));
  URL u;
  std::string_view rest = text;
  // Cut before the scheme and query are looked for, so a ':' or '?' inside the fragment is not
  // read as structure. has_fragment lets String() write back a bare '#'.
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
      // A scheme starts with a letter, so this text has none and is read on as a relative
      // reference.
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Unexpected(parseError(text, "missing protocol scheme"));
      u.scheme = ToLower(rest.substr(0, i));
      rest.remove_prefix(i + 1);
    }
    // Reached once a scheme was taken, or at a byte that no scheme can hold, such as '/', in which
    // case u.scheme stays empty.
    break;
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    // Remembers a '?' with nothing after it, so that String() writes it back.
    u.force_query = u.raw_query.empty();
    rest = rest.substr(0, q);
  }
  if (!rest.empty() && rest[0] != '/') {
    // In "mailto:a@b" the rest has no authority or path. It is stored as it stands and returned
    // before the escape check below.
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);
      return u;
    }
    // Else "host:port" without a scheme, or a blank before "http:", would pass as a path.
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos)
      return Unexpected(parseError(text, "first path segment in URL cannot contain colon"));
  }
  if ((!u.scheme.empty() || rest.substr(0, 3) != "///") && rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    // Query and fragment are already cut off, so '/' is the one byte left that can end the
    // authority.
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
      // port still carries its ':', so the messages show it as written and the digit test below
      // skips one byte.
      port = authority.substr(close + 1);
      if (!port.empty() && port[0] != ':')
        return Unexpected(parseError(text, fmt::format("invalid port {} after host", Quote(port))));
    } else if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
      port = authority.substr(colon);
    }
    if (!port.empty() && !allDigits(port.substr(1)))
      return Unexpected(parseError(text, fmt::format("invalid port {} after host", Quote(port))));
    if (std::string why = checkHost(authority); !why.empty())
      return Unexpected(parseError(text, why));
    u.host = std::string(authority);
  }
  // Must run before Escape(), which copies '%' unchanged in this encoding and would let a bad
  // escape into u.path. A valid "/a b%20c" is then stored as "/a%20b%20c".
  if (auto bad = badEscape(rest); !bad.empty())
    return Unexpected(parseError(text, fmt::format("invalid URL escape {}", Quote(bad))));
  u.path = Escape(rest, Encoding::kEncodedPath);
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
    // Without this slash host "h" and path "x" would run together as "hx".
    if (!path.empty() && path[0] != '/' && !host.empty()) out += '/';
    out += path;
  }
  if (force_query || !raw_query.empty()) out += "?" + raw_query;
  if (has_fragment) out += "#" + fragment;
  return out;
}

std::string AbsoluteURL::PortOrDefault() const {
  if (!port.empty()) return port;
  // Schemes other than https, whatever they are, get 80.
  return scheme == "https" ? "443" : "80";
}

std::string AbsoluteURL::HostPort() const {
  // A ':' marks an IPv6 literal, since splitAuthority() accepts one in a host only from brackets.
  // Host "::1" with scheme http and no port gives "[::1]:80".
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + PortOrDefault();
}

std::string AbsoluteURL::String() const {
  std::string out = scheme + "://";
  if (!userinfo.empty()) out += userinfo + "@";
  out += host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (!port.empty()) out += ":" + port;
  out += path;
  if (has_query) out += "?" + query;
  if (!fragment.empty()) out += "#" + fragment;
  return out;
}

std::optional<AbsoluteURL> ParseAbsoluteURL(std::string_view url) {
  // Built in place and returned as it is: moving its seven strings would cost as much as the parse.
  std::optional<AbsoluteURL> parsed(std::in_place);
  // A failed parse may leave some fields filled, so the object is discarded whole.
  if (!parseAbsolute(url, *parsed)) parsed.reset();
  return parsed;
}

std::optional<AbsoluteURL> ResolveReference(const AbsoluteURL& base, std::string_view ref) {
  if (ref.find("://") != std::string_view::npos) {
    auto colon = ref.find(':');
    auto first_special = authorityEnd(ref);
    if (first_special == std::string_view::npos || colon < first_special) {
      auto u = ParseAbsoluteURL(ref);
      if (u) u->path = removeDotSegments(u->path);
      return u;
    }
  }
  AbsoluteURL u = base;
  // The base's fragment does not carry over, even when ref is empty.
  u.fragment.clear();
  if (ref.starts_with("//")) {
    ref.remove_prefix(2);
    const size_t end = authorityEnd(ref);
    // splitAuthority() leaves these two alone when ref lacks them, and the base's credentials and
    // port would then go to the new host.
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
  AbsoluteURL r;
  splitPathQueryFragment(ref, r);
  // An empty path keeps the base's path, and its query too unless ref brings one: "#x" keeps the
  // query, while a bare "?" replaces it with an empty one.
  if (r.path.empty()) {
    if (r.has_query) {
      u.query = r.query;
      u.has_query = true;
    }
  } else {
    if (r.path.front() == '/') {
      u.path = removeDotSegments(r.path);
    } else {
      // The base path is kept up to its last '/': "/a/b" with "../c" merges to "/a/../c", which
      // resolves to "/c".
      std::string merged = base.path.empty() ? "/" : base.path.substr(0, base.path.rfind('/') + 1);
      u.path = removeDotSegments(merged + r.path);
    }
    u.query = r.query;
    u.has_query = r.has_query;
  }
  u.fragment = r.fragment;
  return u;
}

// Looks at the text alone and resolves no names. host must come without port or brackets, as
// AbsoluteURL holds it; "[::1]" gives false.
bool IsLoopbackHost(std::string_view host) {
  if (EqualFold(host, "localhost")) return true;
  // inet_pton needs a NUL-terminated string, which a view does not promise.
  std::string h(host);
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

std::string Escape(std::string_view s, Encoding encoding) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (const char ch : s) {
    // Where char is signed, bytes from 0x80 up are negative and would index kHex out of bounds. As
    // unsigned, 0xC3 gives digits 12 and 3, hence "%C3".
    const auto c = static_cast<unsigned char>(ch);
    if (keptAsIs(c, encoding)) {
      out += ch;
    } else if (c == ' ' && encoding == Encoding::kQueryComponent) {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::optional<std::string> QueryUnescape(std::string_view s) {
  return unescape(s, /*plus_is_blank=*/true);
}

std::optional<std::string> PathUnescape(std::string_view s) {
  return unescape(s, /*plus_is_blank=*/false);
}

// Keeps the order and the repeats of the query. A pair that is empty, holds a ';' or fails to
// decode is skipped and the rest still count: "a=1&&b&c=%zz" gives a with "1" and b with an empty
// value.
std::vector<QueryPair> ParseQueryPairs(std::string_view query) {
  std::vector<QueryPair> pairs;
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    // The first '=' splits, so "a=b=c" has the value "b=c". Decoding comes after the split, which
    // keeps an escaped "%26" or "%3D" inside its key or value.
    const size_t eq = pair.find('=');
    auto key = QueryUnescape(pair.substr(0, eq));
    auto value =
        QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (key && value) pairs.emplace_back(*std::move(key), *std::move(value));
  }
  return pairs;
}

// A repeated key gathers its values in query order: "a=1&a=2" gives a the list 1, 2.
Values ParseQuery(std::string_view query) {
  Values values;
  for (auto& [key, value] : ParseQueryPairs(query)) values[key].push_back(std::move(value));
  return values;
}

// Writes one pair per value, so a key with an empty list leaves no trace, while an empty value is
// written as "k=".
std::string EncodeValues(const Values& values) {
  std::string out;
  for (const auto& [key, list] : values) {
    const std::string k = QueryEscape(key);
    for (const std::string& v : list) {
      if (!out.empty()) out += '&';
      out += k;
      out += '=';
      out += QueryEscape(v);
    }
  }
  return out;
}

// The result is a view into url and must not outlive it. It is empty both for a missing query and
// for a bare '?'.
std::string_view QueryOf(std::string_view url) {
  const size_t fragment = url.find('#');
  if (fragment != std::string_view::npos) url = url.substr(0, fragment);
  const size_t q = url.find('?');
  return q == std::string_view::npos ? std::string_view() : url.substr(q + 1);
}

// Unlike removeDotSegments(), this drops a trailing slash: "a/b/" gives "a/b". Excess parents
// vanish under a root, so "/../a" gives "/a", but "../a" keeps them. A path that cancels out, such
// as "a/..", becomes ".".
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const std::string out = joinSegments(resolveDots(path, /*keep_excess_parents=*/!rooted), rooted);
  return out.empty() ? "." : out;
}

// Empty sides are handled apart because the added "/" would root the result: "" and "b" must give
// "b", not "/b".
std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return CleanPath(b);
  if (b.empty()) return CleanPath(a);
  return CleanPath(std::string(a) + "/" + std::string(b));
}

std::optional<std::pair<size_t, size_t>> FindPassword(std::string_view url) {
  size_t start = 2;
  if (!url.starts_with("//")) {
    start = url.find("://");
    if (start == std::string_view::npos) return std::nullopt;
    start += 3;
  }
  // authorityEnd() gives npos when nothing ends the authority; the min turns that into the end of
  // url before start is added.
  const size_t end = std::min(authorityEnd(url.substr(start)), url.size() - start) + start;
  const std::string_view authority = url.substr(start, end - start);
  const size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  // The first ':' ends the user name, so a password may hold more of them: "u:p:q@h" has the
  // password "p:q".
  const size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return std::pair{start + colon + 1, start + at};
}

std::string RedactPassword(std::string_view url, std::string_view mask) {
  const auto password = FindPassword(url);
  if (!password) return std::string(url);
  std::string out;
  out.reserve(url.size() + mask.size());
  out.append(url.substr(0, password->first)).append(mask).append(url.substr(password->second));
  return out;
}

}  // namespace cv::url
