#include "graphite/graphite_error.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "core/strings.h"

namespace graphite {
namespace {

struct Entity {
  std::string_view name;
  char32_t first;
  char32_t second;
};

constexpr Entity kEntities[] = {
#include "graphite/html_entities.inc"
};
constexpr size_t kLongestEntity = 32;  // without the ampersand

// Windows-1252 meanings of the C1 range that HTML gives numeric references.
constexpr std::array<char32_t, 32> kC1Replacements = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Entities by first byte: the index range of the names that start with it.
struct EntityRange {
  uint16_t begin = 0, end = 0;
};
const std::array<EntityRange, 256>& entitiesByFirstByte() {
  static const std::array<EntityRange, 256> index = [] {
    std::array<EntityRange, 256> out{};
    constexpr size_t n = std::size(kEntities);
    static_assert(n < 65536);
    for (size_t i = 0; i < n;) {
      const auto c = static_cast<unsigned char>(kEntities[i].name[0]);
      size_t j = i;
      while (j < n && static_cast<unsigned char>(kEntities[j].name[0]) == c) ++j;
      out[c] = {static_cast<uint16_t>(i), static_cast<uint16_t>(j)};
      i = j;
    }
    return out;
  }();
  return index;
}

// The longest entity name that starts `rest`, or null. The candidates narrow byte by byte, so
// text that starts no name (the common "&&", "& ") costs one table look-up.
const Entity* longestEntity(std::string_view rest) {
  if (rest.empty()) return nullptr;
  const EntityRange range = entitiesByFirstByte()[static_cast<unsigned char>(rest[0])];
  const Entity* first = std::begin(kEntities) + range.begin;
  const Entity* last = std::begin(kEntities) + range.end;
  const Entity* best = nullptr;
  for (size_t k = 1; first != last; ++k) {
    // Every candidate starts with rest[0, k); the one that is exactly that sorts first.
    if (first->name.size() == k) best = first++;
    if (k >= rest.size() || k >= kLongestEntity) break;
    const auto c = static_cast<unsigned char>(rest[k]);
    auto byte_at = [k](const Entity& e) {
      return static_cast<unsigned char>(e.name[k]);
    };
    first = std::lower_bound(first, last, c,
                             [&](const Entity& e, unsigned char v) { return byte_at(e) < v; });
    last = std::upper_bound(first, last, c,
                            [&](unsigned char v, const Entity& e) { return v < byte_at(e); });
  }
  return best;
}

bool isAsciiAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Decodes the reference at text[i] == '&' into out; returns the number of bytes consumed, or 0
// when the ampersand is literal.
size_t decodeReference(std::string_view text, size_t i, std::string& out) {
  std::string_view rest = text.substr(i + 1);
  if (!rest.empty() && rest[0] == '#') {
    size_t pos = 1;
    const bool hex = rest.size() > 1 && (rest[1] == 'x' || rest[1] == 'X');
    if (hex) pos = 2;
    const size_t digits_start = pos;
    uint32_t value = 0;
    while (pos < rest.size() &&
           (hex ? isHexDigit(rest[pos]) : (rest[pos] >= '0' && rest[pos] <= '9'))) {
      const char c = rest[pos];
      const uint32_t d = c <= '9' ? uint32_t(c - '0') : uint32_t((c | 0x20) - 'a' + 10);
      value = std::min<uint32_t>(value * (hex ? 16 : 10) + d, 0x110000);  // saturates
      ++pos;
    }
    if (pos == digits_start) return 0;
    if (pos < rest.size() && rest[pos] == ';') ++pos;
    char32_t cp = value;
    if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      cp = 0xFFFD;
    } else if (cp >= 0x80 && cp <= 0x9F) {
      cp = kC1Replacements[cp - 0x80];
    }
    appendUtf8(out, cp);
    return pos + 1;
  }
  if (const Entity* e = longestEntity(rest)) {
    appendUtf8(out, e->first);
    if (e->second != 0) appendUtf8(out, e->second);
    return e->name.size() + 1;
  }
  return 0;
}

// The call's end is checked once per this many bytes read: often enough to stop within
// milliseconds, seldom enough to cost nothing.
constexpr size_t kCheckEveryBytes = 64 * 1024;

// Stops a long read when the call ends; a null context never stops.
class Deadline {
 public:
  explicit Deadline(const cv::Context* ctx) : ctx_(ctx) {}
  // Counts `bytes` more read; true once the call has ended.
  bool Passed(size_t bytes) {
    if (ctx_ == nullptr || passed_) return passed_;
    since_check_ += bytes;
    if (since_check_ < kCheckEveryBytes) return false;
    since_check_ = 0;
    passed_ = ctx_->Done();
    return passed_;
  }

 private:
  const cv::Context* ctx_;
  size_t since_check_ = 0;
  bool passed_ = false;
};

// Whether the ampersand at text[i] can start a reference at all: names begin with a letter,
// numbers with '#'. Runs of ampersands that cannot are copied as plain text in one go.
bool mayStartReference(std::string_view text, size_t i) {
  return i + 1 < text.size() && (text[i + 1] == '#' || isAsciiAlpha(text[i + 1]));
}

std::string unescape(std::string_view text, Deadline& deadline) {
  if (text.find('&') == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const size_t amp = text.find('&', i);
    if (amp == std::string_view::npos) break;
    size_t j = amp;
    while (j < text.size() && text[j] == '&' && !mayStartReference(text, j)) ++j;
    out.append(text.substr(i, j - i));
    if (deadline.Passed(j - i + 1)) return out;
    i = j;
    if (i < text.size() && text[i] == '&') {
      if (size_t used = decodeReference(text, i, out)) {
        i += used;
      } else {
        out += '&';
        ++i;
      }
    }
  }
  out.append(text.substr(std::min(i, text.size())));
  return out;
}

// Text as the tokenizer hands it over: CR LF and lone CR become LF.
std::string normaliseNewlines(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  for (size_t cr; (cr = s.find('\r', i)) != std::string_view::npos; i = cr + 1) {
    out.append(s.substr(i, cr - i));
    out += '\n';
    if (cr + 1 < s.size() && s[cr + 1] == '\n') ++cr;
  }
  out.append(s.substr(i));
  return out;
}

bool startsWithFold(std::string_view s, size_t at, std::string_view prefix) {
  return s.size() - at >= prefix.size() && cv::EqualFold(s.substr(at, prefix.size()), prefix);
}

// The end of a tag that starts at html[i] == '<': the index after its '>', skipping quoted
// attribute values; html.size() when the tag does not end.
size_t tagEnd(std::string_view html, size_t i) {
  char quote = 0;
  for (size_t k = i + 1; k < html.size(); ++k) {
    const char c = html[k];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      // Quotes open a value only after '='.
      size_t p = k;
      while (p > i && (html[p - 1] == ' ' || html[p - 1] == '\t' || html[p - 1] == '\n')) --p;
      if (p > i && html[p - 1] == '=') quote = c;
    } else if (c == '>') {
      return k + 1;
    }
  }
  return html.size();
}

// Calls `token` with each text token of `html` in document order; stops early when the
// deadline passes.
template <class OnToken>
void forEachTextToken(std::string_view html, Deadline& deadline, const OnToken& token) {
  std::string text;
  auto flush = [&](bool decode) {
    if (text.empty()) return;
    token(decode ? unescape(normaliseNewlines(text), deadline) : normaliseNewlines(text));
    text.clear();
  };
  size_t i = 0;
  while (i < html.size()) {
    if (html[i] != '<') {
      const size_t lt = html.find('<', i);
      const size_t end = lt == std::string_view::npos ? html.size() : lt;
      text.append(html.substr(i, end - i));
      if (deadline.Passed(end - i)) return;
      i = end;
      continue;
    }
    if (deadline.Passed(1)) return;
    const char next = i + 1 < html.size() ? html[i + 1] : '\0';
    if (html.substr(i, 4) == "<!--") {
      flush(true);
      const size_t close = html.find("-->", i + 4);
      i = close == std::string_view::npos ? html.size() : close + 3;
    } else if (next == '!' || next == '?' ||
               (next == '/' && i + 2 < html.size() && !isAsciiAlpha(html[i + 2]))) {
      flush(true);
      const size_t close = html.find('>', i + 2);
      i = close == std::string_view::npos ? html.size() : close + 1;
    } else if (next == '/' || isAsciiAlpha(next)) {
      flush(true);
      const bool end_tag = next == '/';
      const size_t name_start = i + (end_tag ? 2 : 1);
      size_t name_end = name_start;
      while (name_end < html.size() && html[name_end] != '>' && html[name_end] != '/' &&
             html[name_end] != ' ' && html[name_end] != '\t' && html[name_end] != '\n' &&
             html[name_end] != '\r' && html[name_end] != '\f')
        ++name_end;
      const std::string name = cv::ToLower(html.substr(name_start, name_end - name_start));
      const size_t tag_end = tagEnd(html, i);
      if (deadline.Passed(tag_end - i)) return;
      i = tag_end;
      static constexpr std::string_view kRaw[] = {"script",  "style",    "xmp",     "iframe",
                                                  "noembed", "noframes", "noscript"};
      const bool raw = std::find(std::begin(kRaw), std::end(kRaw), name) != std::end(kRaw);
      const bool rcdata = name == "textarea" || name == "title";
      if (end_tag || (!raw && !rcdata && name != "plaintext")) continue;
      if (name == "plaintext") {
        text.assign(html.substr(i));
        flush(false);
        return;
      }
      // Up to the matching end tag, everything is text.
      size_t close = i;
      while (true) {
        close = html.find("</", close);
        if (close == std::string_view::npos || startsWithFold(html, close + 2, name)) break;
        close += 2;
      }
      const size_t stop = close == std::string_view::npos ? html.size() : close;
      text.assign(html.substr(i, stop - i));
      if (deadline.Passed(stop - i)) return;
      flush(rcdata);
      i = stop;
    } else {
      text += html[i++];
    }
  }
  flush(true);
}

}  // namespace

std::string UnescapeHtml(std::string_view text) {
  Deadline never(nullptr);
  return unescape(text, never);
}

std::vector<std::string> HtmlTextTokens(std::string_view html) {
  std::vector<std::string> tokens;
  Deadline never(nullptr);
  forEachTextToken(html, never, [&](std::string&& t) { tokens.push_back(std::move(t)); });
  return tokens;
}

std::string ParseGraphiteError(const cv::Context& ctx, int status_code, std::string_view body) {
  if (status_code != 500 || body.substr(0, 5) != "<body")
    return cv::CutText(body, kMaxGraphiteErrorBytes);
  Deadline deadline(&ctx);
  std::string message;
  forEachTextToken(body, deadline, [&](std::string&& token) {
    const std::string_view trimmed = cv::TrimSpace(token);
    if (trimmed.empty()) return;
    message += unescape(trimmed, deadline);
    message += '\n';
  });
  return cv::CutText(cv::TrimSpace(message), kMaxGraphiteErrorBytes);
}

}  // namespace graphite
