/*
 * Text helpers for quoting, formatting, splitting, trimming, ASCII case mapping and UTF-8 repair,
 * with no mutable state shared between calls. Code that must respect character boundaries steps
 * through the input with DecodeRune and advances by the width it returns; width 1 for a byte of
 * 0x80 or more marks invalid input. Split and TrimSpace return views into their argument, so the
 * text behind it must outlive the result.
 */
#include "core/strings.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <iterator>

#include "core/utf8_internal.h"

namespace cv {

namespace core::internal {

namespace {
struct RuneRange {
  uint32_t first;
  uint32_t last;
};
// Must be sorted by first and free of overlaps for the binary search in IsPrintRune; both bounds
// are inclusive.
constexpr RuneRange kPrintRanges[] = {
#include "core/unicode_print_table.inc"
};
}  // namespace

bool IsPrintRune(uint32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  // Finds the first range that starts after r, so only the one before it can hold r. With ranges
  // 200-210 and 300-320, r = 250 finds the second, steps back to the first and fails against 210.
  auto it = std::upper_bound(std::begin(kPrintRanges), std::end(kPrintRanges), r,
                             [](uint32_t v, const RuneRange& range) { return v < range.first; });
  if (it == std::begin(kPrintRanges)) return false;
  return r <= std::prev(it)->last;
}

}  // namespace core::internal

namespace {

using core::internal::DecodeRune;
using core::internal::kRuneError;

constexpr char kHex[] = "0123456789abcdef";

// The characters HTTP allows in a token, such as a header field name.
bool isTokenChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

unsigned char lowerAscii(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

unsigned char upperAscii(unsigned char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - ('a' - 'A')) : c;
}

// Writes the highest of the requested digits first: 0x1F with two digits starts at shift 4 and
// gives "1f". Higher bits are dropped, so the caller must ask for enough digits to hold v.
void appendHexEscape(std::string& out, char prefix, uint32_t v, int digits) {
  out += '\\';
  out += prefix;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
}

// Go's fmtFrac: writes the low `prec` digits of v as a fraction with trailing zeros dropped,
// into the text being built backwards; returns v with those digits removed.
uint64_t prependFraction(std::string& reversed, uint64_t v, int prec) {
  // Turns true at the first non-zero digit from the right, which drops trailing zeros. With prec
  // 3, v = 1500 writes "5" and "." and returns 1, while 2000 writes nothing, not even the point,
  // and returns 2.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) reversed += static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) reversed += '.';
  return v;
}

void prependInt(std::string& reversed, uint64_t v) {
  // The loop below writes no digit for zero, so it needs its own case.
  if (v == 0) {
    reversed += '0';
    return;
  }
  for (; v > 0; v /= 10) reversed += static_cast<char>('0' + v % 10);
}

}  // namespace

// A name with any non-token byte, such as a space, comes back unchanged. Otherwise the first
// letter and each letter right after a dash go to upper case and the rest to lower: "x-request-ID"
// becomes "X-Request-Id".
std::string CanonicalHeaderKey(std::string_view name) {
  for (char c : name) {
    if (!isTokenChar(static_cast<unsigned char>(c))) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& ch : out) {
    const auto c = static_cast<unsigned char>(ch);
    ch = static_cast<char>(upper ? upperAscii(c) : lowerAscii(c));
    upper = ch == '-';
  }
  return out;
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    const auto d = DecodeRune(s.substr(i));
    const uint32_t r = d.rune;
    // An undecodable byte is shown by its raw value, so 0xFF becomes \xff. A properly encoded
    // U+FFFD is wider than one byte and goes on to the print test.
    if (d.width == 1 && r == kRuneError) {
      appendHexEscape(out, 'x', static_cast<unsigned char>(s[i]), 2);
      ++i;
      continue;
    }
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (core::internal::IsPrintRune(r)) {
      out.append(s.data() + i, d.width);
    } else {
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (r < ' ' || r == 0x7F) {
            appendHexEscape(out, 'x', r, 2);
          } else if (r < 0x10000) {
            // Four digits reach U+FFFF; larger runes need the eight-digit form.
            appendHexEscape(out, 'u', r, 4);
          } else {
            appendHexEscape(out, 'U', r, 8);
          }
      }
    }
    i += d.width;
  }
  out += '"';
  return out;
}

// Below one second a single unit is chosen, so 1500 ns gives "1.5µs". From one second up, leading
// zero units are left out but lower ones are kept: 3600 s gives "1h0m0s". Each unit is appended
// before its number because the text is reversed at the end.
std::string FormatDuration(std::chrono::nanoseconds d) {
  const int64_t n = d.count();
  if (n == 0) return "0s";
  // Negate in unsigned arithmetic so the most negative duration does not overflow.
  uint64_t u = static_cast<uint64_t>(n);
  const bool neg = n < 0;
  if (neg) u = ~u + 1;

  std::string rev;  // built backwards, as Go does, then reversed once
  constexpr uint64_t kSecond = 1'000'000'000;
  if (u < kSecond) {
    int prec = 0;
    if (u < 1'000) {
      rev += "sn";
    } else if (u < 1'000'000) {
      prec = 3;
      // The final reversal works on bytes, so the two UTF-8 bytes of the sign are stored swapped.
      rev += "s\xB5\xC2";  // "µs" backwards
    } else {
      prec = 6;
      rev += "sm";
    }
    u = prependFraction(rev, u, prec);
    prependInt(rev, u);
  } else {
    rev += 's';
    u = prependFraction(rev, u, 9);
    prependInt(rev, u % 60);
    u /= 60;
    if (u > 0) {
      rev += 'm';
      prependInt(rev, u % 60);
      u /= 60;
      if (u > 0) {
        rev += 'h';
        // Hours are the largest unit and are not reduced, so 90000 s gives "25h0m0s".
        prependInt(rev, u);
      }
    }
  }
  if (neg) rev += '-';
  return std::string(rev.rbegin(), rev.rend());
}

std::string FormatFloatG(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  const double abs = std::fabs(v);
  // Shortest digits decide the form: the decimal exponent of the shortest representation.
  auto [sci_end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, sci_end - buf);
  // Stays 0 for zero, which therefore takes the fixed form.
  int exp = 0;
  if (abs != 0) {
    const size_t e = sci.find('e');
    // from_chars accepts a minus sign but no plus, so "e+06" is read from its first digit and
    // "e-05" from the minus.
    std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  }
  // With shortest digits Go decides the form with precision 6, whatever the digit count.
  if (exp < -4 || exp >= 6) return std::string(sci);
  // Reached for exponents -4 to 5: 123456 prints in full, while 1234567 has already returned as
  // "1.234567e+06".
  auto [fixed_end, ec2] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, fixed_end);
}

// With a non-empty separator there is one part more than separators found: "a,,b" gives "a", ""
// and "b", and an empty s gives one empty part. With an empty separator, an empty s gives no
// parts.
std::vector<std::string_view> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> parts;
  if (sep.empty()) {
    // Go splits into UTF-8 sequences when the separator is empty.
    size_t i = 0;
    while (i < s.size()) {
      // The floor of 1 guarantees progress; an invalid byte becomes a part of its own.
      const size_t w = std::max<size_t>(1, DecodeRune(s.substr(i)).width);
      parts.push_back(s.substr(i, w));
      i += w;
    }
    return parts;
  }
  size_t start = 0;
  while (true) {
    const size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, pos - start));
    // The search resumes past the separator, so matches never overlap: "aaa" split by "aa" gives
    // "" and "a".
    start = pos + sep.size();
  }
}

std::string_view TrimSpace(std::string_view s) {
  // Unicode White_Space, as Go's unicode.IsSpace: the ASCII set, U+0085, U+00A0 and the
  // separators of the Z categories.
  auto is_space = [](uint32_t r) {
    switch (r) {
      case ' ':
      case '\t':
      case '\n':
      case '\v':
      case '\f':
      case '\r':
      case 0x85:
      case 0xA0:
      case 0x1680:
      case 0x2028:
      case 0x2029:
      case 0x202F:
      case 0x205F:
      case 0x3000:
        return true;
      default:
        return r >= 0x2000 && r <= 0x200A;
    }
  };
  while (!s.empty()) {
    const auto d = DecodeRune(s);
    if (d.width == 1 && d.rune == kRuneError) break;
    if (!is_space(d.rune)) break;
    s.remove_prefix(d.width);
  }
  while (!s.empty()) {
    // Steps back over at most three continuation bytes, as a UTF-8 sequence has at most four
    // bytes, to find where the last character may start.
    size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
      --start;
    }
    const auto d = DecodeRune(s.substr(start));
    // The decoded character must reach the very end. A space followed by a stray 0x80 decodes as
    // one byte out of two, so trimming stops there and the space stays.
    if (d.width != s.size() - start || !is_space(d.rune)) break;
    s.remove_suffix(d.width);
  }
  return s;
}

// Bytes from 0x80 up pass through unchanged, so the length and any UTF-8 sequences are preserved.
std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(lowerAscii(static_cast<unsigned char>(c)));
  return out;
}

std::string ToUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(upperAscii(static_cast<unsigned char>(c)));
  return out;
}

// Only these exact spellings count; "tRUE" or " true" gives nullopt, which callers must tell apart
// from false.
std::optional<bool> ParseBool(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"})
    if (s == t) return true;
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"})
    if (s == f) return false;
  return std::nullopt;
}

bool EqualFold(std::string_view a, std::string_view b) {
  // Folding only ASCII letters never changes the length, so different sizes cannot match.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lowerAscii(static_cast<unsigned char>(a[i])) !=
        lowerAscii(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

bool HasPrefix(std::string_view s, std::string_view prefix) {
  return s.starts_with(prefix);
}

bool HasSuffix(std::string_view s, std::string_view suffix) {
  return s.ends_with(suffix);
}

bool ValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    const auto d = DecodeRune(s.substr(i));
    if (d.width == 1) return false;  // a lone byte >= 0x80 is always invalid
    i += d.width;
  }
  return true;
}

std::string ToValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += s[i++];
      continue;
    }
    const auto d = DecodeRune(s.substr(i));
    if (d.width == 1) {
      // Puts U+FFFD, three bytes, in place of one invalid byte, so the result can outgrow the
      // reserved size.
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s.substr(i, d.width));
    }
    i += d.width;
  }
  return out;
}

void MakeValidUtf8(std::string& s) {
  // Checking first spares valid text the copy.
  if (!ValidUtf8(s)) s = ToValidUtf8(s);
}

// max_bytes limits only the kept part; the note comes on top, so the result can be longer than
// max_bytes. Cutting the three bytes of "aé" at 2 lands inside the é, so the cut moves back to 1
// and keeps "a".
std::string CutText(std::string_view s, size_t max_bytes) {
  if (s.size() <= max_bytes) return std::string(s);
  size_t cut = max_bytes;
  // Back to the start of a sequence, so the kept part does not end inside one.
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  std::string out(s.substr(0, cut));
  out += "... [cut, ";
  out += std::to_string(s.size());
  out += " bytes in all]";
  return out;
}

}  // namespace cv
