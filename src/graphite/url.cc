/*
 * Cleans and joins slash-separated paths, and turns query strings into value sets and back.
 * ParseQuery cuts a string into pairs and decodes both sides with unescapeQuery, while
 * EncodeValues goes the other way through QueryEscape. JoinPath hands its result to CleanPath
 * unless both inputs are empty. Nothing here keeps state between calls.
 */
#include "graphite/url.h"

namespace graphite {
namespace {

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Needs a character that isHex accepts. Setting bit 0x20 lowercases a letter, so 'F' becomes 'f'
// and gives 15.
int hexValue(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

bool unescapeQuery(std::string_view s, std::string& out) {
  out.clear();
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      // Both digits must lie inside s, so "%4" at the end fails. On failure out holds a partly
      // decoded string.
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
      // A ".." removes the last kept name but not an earlier "..", so "a/../../b" gives "../b".
      // With nothing to remove, a rooted path drops it: "/../a" gives "/a".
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
  // CleanPath would turn two empty inputs into ".".
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return CleanPath(b);
  if (b.empty()) return CleanPath(a);
  return CleanPath(std::string(a) + "/" + std::string(b));
}

std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // Unsigned, so that c >> 4 stays within 0 to 15 for bytes above 0x7F.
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
    // A pair without '=' is kept with an empty value.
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
