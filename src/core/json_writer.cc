/*
 * Builds compact JSON by appending to a string: free functions do the escaping and number text,
 * and Writer adds the punctuation. Each Writer value method, and Key(), calls beforeValue() first
 * to place a comma if one is due, then appends its own text. Two pieces of state drive this:
 * has_value_, a stack with one flag per open container, and after_key_, which ties a value to the
 * key just written. Nesting is not checked, so callers must pair Begin with End and write a Key
 * before each object member.
 */
#include "core/json_writer.h"

#include <charconv>
#include <cmath>
#include <type_traits>

#include "core/utf8_internal.h"

namespace cv::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendUnicodeEscape(std::string& out, uint32_t code) {
  out += "\\u";
  out += kHex[(code >> 12) & 0xF];
  out += kHex[(code >> 8) & 0xF];
  out += kHex[(code >> 4) & 0xF];
  out += kHex[code & 0xF];
}

// The escape of an ASCII byte that cannot stand in a JSON string as it is.
void appendAsciiEscape(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out += "\\\"";
      break;
    case '\\':
      out += "\\\\";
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
    default:
      appendUnicodeEscape(out, c);
  }
}

// 'e' form of to_chars pads the exponent to two digits ("1e-07"); the reader-facing form drops
// the zero of a negative single-digit exponent ("1e-7") and keeps "1e+21" as it is.
void cleanExponent(std::string& out, size_t start) {
  const size_t n = out.size();
  // Only a two-digit exponent has its 'e' four places from the end: "1e-07" matches, while
  // "1e-100" has '-' there and stays whole. Counting from start keeps text already in out from
  // being touched.
  if (n - start >= 4 && out[n - 4] == 'e' && out[n - 3] == '-' && out[n - 2] == '0') {
    out[n - 2] = out[n - 1];
    out.pop_back();
  }
}

template <class F>
void appendFloating(std::string& out, F v, F low, F high) {
  const F abs = std::fabs(v);
  // Zero is below low too but must stay in fixed form, or it would be written as "0e+00".
  const bool exponent = abs != 0 && (abs < low || abs >= high);
  char buf[64];
  auto [end, ec] =
      std::to_chars(buf, buf + sizeof buf, v,
                    exponent ? std::chars_format::scientific : std::chars_format::fixed);
  const size_t start = out.size();
  out.append(buf, end);
  if (exponent) cleanExponent(out, start);
}

}  // namespace

namespace {

// Bytes written as they are: printable ASCII but the quote and the backslash (and, when HTML is
// escaped, the three HTML specials). Everything else takes the careful path below.
struct PlainBytes {
  bool plain[256] = {};
  bool plain_html[256] = {};
  constexpr PlainBytes() {
    for (int c = 0x20; c < 0x80; ++c) {
      plain[c] = c != '"' && c != '\\';
      plain_html[c] = plain[c] && c != '<' && c != '>' && c != '&';
    }
  }
};
constexpr PlainBytes kPlainBytes;

}  // namespace

void AppendQuoted(std::string& out, std::string_view s, bool escape_html) {
  // With the table chosen once, the scan costs one lookup per byte in either mode.
  const bool* plain = escape_html ? kPlainBytes.plain_html : kPlainBytes.plain;
  out += '"';
  size_t i = 0;
  // Bytes from plain_from up to i are accepted but not yet copied; flush() appends them in one
  // piece. After an escape plain_from must move past the replaced bytes, or they would also be
  // written raw.
  size_t plain_from = 0;
  auto flush = [&](size_t upto) {
    out.append(s.data() + plain_from, upto - plain_from);
  };
  while (i < s.size()) {
    while (i < s.size() && plain[static_cast<unsigned char>(s[i])]) ++i;
    if (i == s.size()) break;
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      const bool html = escape_html && (c == '<' || c == '>' || c == '&');
      if (c >= 0x20 && c != '"' && c != '\\' && !html) {
        ++i;
        continue;
      }
      flush(i);
      appendAsciiEscape(out, c);
      ++i;
      plain_from = i;
      continue;
    }
    const core::internal::DecodedRune r = core::internal::DecodeRune(s.substr(i));
    // Width 1 tells a broken byte from a real U+FFFD in the text, which takes three bytes and is
    // copied unchanged.
    if (r.width == 1 && r.rune == core::internal::kRuneError) {
      flush(i);
      out += "\\ufffd";
      i += 1;
      plain_from = i;
      continue;
    }
    // Line and paragraph separators end a statement in JavaScript; the host escapes them always.
    if (r.rune == 0x2028 || r.rune == 0x2029) {
      flush(i);
      appendUnicodeEscape(out, r.rune);
      i += r.width;
      plain_from = i;
      continue;
    }
    i += r.width;
  }
  flush(i);
  out += '"';
}

void AppendQuotedBytes(std::string& out, std::string_view s) {
  out += '"';
  size_t plain_from = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + plain_from, i - plain_from);
    plain_from = i + 1;
    appendAsciiEscape(out, c);
  }
  out.append(s.data() + plain_from, s.size() - plain_from);
  out += '"';
}

void AppendDouble(std::string& out, double v) {
  appendFloating<double>(out, v, 1e-6, 1e21);
}

void AppendFloat(std::string& out, float v) {
  appendFloating<float>(out, v, 1e-6f, 1e21f);
}

// For {"a":1,"b":2}, Key("a") finds the flag false, writes no comma and sets it; Int(1) sees
// after_key_ and just clears it; Key("b") finds the flag true and writes the comma. At top level
// the stack is empty, so values there get no separator.
void Writer::beforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (has_value_.empty()) return;
  if (has_value_.back()) out_ += ',';
  has_value_.back() = true;
}

Writer& Writer::BeginObject() {
  beforeValue();
  out_ += '{';
  has_value_.push_back(false);
  return *this;
}

Writer& Writer::EndObject() {
  // The container was already counted in its parent when it began, so no beforeValue() here. The
  // pop brings the parent's flag back to the top.
  out_ += '}';
  if (!has_value_.empty()) has_value_.pop_back();
  return *this;
}

Writer& Writer::BeginArray() {
  beforeValue();
  out_ += '[';
  has_value_.push_back(false);
  return *this;
}

Writer& Writer::EndArray() {
  out_ += ']';
  if (!has_value_.empty()) has_value_.pop_back();
  return *this;
}

Writer& Writer::Key(std::string_view key) {
  beforeValue();
  AppendQuoted(out_, key, options_.escape_html);
  out_ += ':';
  after_key_ = true;
  return *this;
}

Writer& Writer::String(std::string_view s) {
  beforeValue();
  AppendQuoted(out_, s, options_.escape_html);
  return *this;
}

namespace {

template <class I>
void appendInteger(std::string& out, I v) {
  // The int64 minimum and the uint64 maximum are the longest values, at 20 characters each.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

// F keeps a float narrow: 0.1f is written as 0.1, where widening it first would give
// 0.10000000149011612.
template <class F>
void appendNumberOrNull(std::string& out, F v) {
  if (!std::isfinite(v)) {
    out += "null";
  } else if constexpr (std::is_same_v<F, float>) {
    AppendFloat(out, v);
  } else {
    AppendDouble(out, v);
  }
}

}  // namespace

Writer& Writer::Int(int64_t v) {
  beforeValue();
  appendInteger(out_, v);
  return *this;
}

Writer& Writer::Uint(uint64_t v) {
  beforeValue();
  appendInteger(out_, v);
  return *this;
}

Writer& Writer::Double(double v) {
  beforeValue();
  appendNumberOrNull(out_, v);
  return *this;
}

Writer& Writer::Float(float v) {
  beforeValue();
  appendNumberOrNull(out_, v);
  return *this;
}

Writer& Writer::Bool(bool v) {
  beforeValue();
  out_ += v ? "true" : "false";
  return *this;
}

Writer& Writer::Null() {
  beforeValue();
  out_ += "null";
  return *this;
}

// The text is not parsed, so json must be one complete value.
Writer& Writer::Raw(std::string_view json) {
  beforeValue();
  out_ += json;
  return *this;
}

}  // namespace cv::json
