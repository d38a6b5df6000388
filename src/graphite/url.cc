#include "graphite/url.h"

#include <fmt/format.h>

#include "core/strings.h"

namespace graphite {
namespace {

cv::Error parseError(std::string_view text, std::string_view reason) {
  return cv::NewError(fmt::format("parse {}: {}", cv::Quote(text), reason));
}

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hexValue(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

// The first invalid escape of s, or empty.
std::string_view badEscape(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return s.substr(i, 3);
    i += 2;
  }
  return {};
}

bool unescapeQuery(std::string_view s, std::string& out) {
  out.clear();
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return true;
}

}  // namespace

cv::Result<Url> ParseUrl(std::string_view text) {
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return cv::Unexpected(parseError(text, "invalid control character in URL"));
  Url u;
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
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return cv::Unexpected(parseError(text, "missing protocol scheme"));
      u.scheme = cv::ToLower(rest.substr(0, i));
      rest.remove_prefix(i + 1);
    }
    break;
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    u.force_query = u.raw_query.empty();
    rest = rest.substr(0, q);
  }
  if (!u.scheme.empty() && !rest.empty() && rest[0] != '/') {
    u.opaque = std::string(rest);
    return u;
  }
  if ((!u.scheme.empty() || rest.substr(0, 3) != "///") && rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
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
      size_t close = authority.find(']');
      if (close == std::string_view::npos) return cv::Unexpected(parseError(text, "missing ']' in host"));
      port = authority.substr(close + 1);
      if (!port.empty() && port[0] != ':')
        return cv::Unexpected(parseError(text, fmt::format("invalid port {} after host", cv::Quote(port))));
    } else if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
      port = authority.substr(colon);
    }
    for (size_t i = 1; i < port.size(); ++i)
      if (port[i] < '0' || port[i] > '9')
        return cv::Unexpected(parseError(text, fmt::format("invalid port {} after host", cv::Quote(port))));
    if (auto bad = badEscape(authority); !bad.empty())
      return cv::Unexpected(parseError(text, fmt::format("invalid URL escape {}", cv::Quote(bad))));
    u.host = std::string(authority);
  }
  if (auto bad = badEscape(rest); !bad.empty())
    return cv::Unexpected(parseError(text, fmt::format("invalid URL escape {}", cv::Quote(bad))));
  u.path = std::string(rest);
  return u;
}

std::string Url::String() const {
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
    if (!path.empty() && path[0] != '/' && !host.empty()) out += '/';
    out += path;
  }
  if (force_query || !raw_query.empty()) out += "?" + raw_query;
  if (has_fragment) out += "#" + fragment;
  return out;
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    if (seg.empty() || seg == ".") {
      // dropped
    } else if (seg == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(seg);
      }
    } else {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return CleanPath(b);
  if (b.empty()) return CleanPath(a);
  return CleanPath(std::string(a) + "/" + std::string(b));
}

std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

Values ParseQuery(std::string_view query) {
  Values values;
  std::string key, value;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    if (!unescapeQuery(pair.substr(0, eq), key)) continue;
    if (!unescapeQuery(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), value))
      continue;
    values[key].push_back(value);
  }
  return values;
}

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

}  // namespace graphite
