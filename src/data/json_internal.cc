/*
 * Reads and writes the JSON pieces that the data module shares. Text enters through Parse, which
 * fills a simdjson parser and returns its root element; the typed getters and ReadLabels then turn
 * elements into C++ values, or into an error that names what was being read. Elements point into
 * the parser they came from, so the parser must outlive them and must not parse again while they
 * are in use. Time text is handled here too, with FormatRFC3339 and ParseRFC3339 as a pair.
 */
#include "data/json_internal.h"

#include <charconv>
#include <cmath>
#include <optional>

#include <fmt/format.h>

#include "data/parse_internal.h"

namespace cv::data::internal {

// Appends to what `out` already holds. The map's own order makes the keys ascend, and an empty set
// gives {}.
void AppendLabels(std::string& out, const Labels& labels) {
  out += '{';
  bool first = true;
  for (const auto& [k, v] : labels) {
    if (!first) out += ',';
    first = false;
    json::AppendQuotedBytes(out, k);
    out += ':';
    json::AppendQuotedBytes(out, v);
  }
  out += '}';
}

Error JsonError(std::string_view what, simdjson::error_code ec) {
  return NewError(fmt::format("{}: {}", what, simdjson::error_message(ec)));
}

namespace {

// Deliberately loose: it only finds where a number token ends. A malformed run such as 1-2 stays
// malformed after widening, so the second parse still refuses it.
bool isNumberChar(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// A leading minus selects the signed range, anything else the unsigned one: 18446744073709551615
// fits, while 18446744073709551616 and -9223372036854775809 do not. The end check rejects tokens
// that are only partly digits.
bool fitsInteger(std::string_view digits) {
  int64_t i = 0;
  uint64_t u = 0;
  const char* end = digits.data() + digits.size();
  if (digits.starts_with('-')) {
    auto r = std::from_chars(digits.data(), end, i);
    return r.ec == std::errc() && r.ptr == end;
  }
  auto r = std::from_chars(digits.data(), end, u);
  return r.ec == std::errc() && r.ptr == end;
}

// simdjson's DOM refuses a whole document for one integer beyond 64 bits, though that is JSON,
// and our own writer spells float cells from 2^64 up to 1e21 that way. The copy gives each such
// integer a ".0", which makes it the float of the same value; nullopt when there is none.
std::optional<std::string> widenBigIntegers(std::string_view json) {
  // `out` receives the input in pieces and `copied` marks how much of it is already there. For
  // [1,18446744073709551616] the first append takes everything up to the closing bracket, then
  // ".0" follows, and the last append adds the bracket.
  std::string out;
  bool widened = false;
  // Digits inside strings are text and must stay unchanged, so the scan tracks whether it is
  // within quotes.
  bool in_string = false;
  size_t copied = 0;
  for (size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (in_string) {
      if (c == '\\') {
        ++i;  // the escaped character, which may be a quote
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
      continue;
    }
    if (c != '-' && (c < '0' || c > '9')) continue;
    size_t end = i;
    while (end < json.size() && isNumberChar(json[end])) ++end;
    const std::string_view token = json.substr(i, end - i);
    // The search starts at 1 because the first character is already known to be a minus or a
    // digit. A token with a point or an exponent, such as 1.5 or 1e30, is a float already and is
    // left alone.
    const bool integer = token.find_first_not_of("-0123456789", 1) == std::string_view::npos;
    if (integer && !fitsInteger(token)) {
      out.append(json.substr(copied, end - copied));
      out += ".0";
      copied = end;
      widened = true;
    }
    // The loop's own increment then lands on the first character after the token.
    i = end - 1;
  }
  if (!widened) return std::nullopt;
  out.append(json.substr(copied));
  return out;
}

}  // namespace

Result<element> Parse(simdjson::dom::parser& parser, std::string_view json) {
  element root;
  auto ec = parser.parse(json.data(), json.size(), true).get(root);
  // The widening scan costs a pass over the text, so it runs only after a number error. When
  // nothing was widened, the first error stands.
  if (ec == simdjson::NUMBER_ERROR) {
    // The DOM copies what it keeps, so the widened text may go once parsed.
    if (std::optional<std::string> widened = widenBigIntegers(json)) {
      ec = parser.parse(widened->data(), widened->size(), true).get(root);
    }
  }
  if (ec) return Unexpected(JsonError("invalid JSON", ec));
  return root;
}

// The parse replaces whatever `parser` held, so elements taken from it earlier become invalid.
bool IsOneValue(simdjson::dom::parser& parser, std::string_view text) {
  return !text.empty() && Parse(parser, text).has_value();
}

Status WriteRawValue(json::Writer& w, std::string_view text, std::string_view what) {
  simdjson::dom::parser parser;
  // The check comes before any output, so a failure leaves `w` as it was. Widening touches only
  // the parser's copy; the text written keeps its original digits.
  if (!IsOneValue(parser, text)) {
    return Unexpected(NewError(fmt::format("json: {} is not one JSON value", what)));
  }
  w.Raw(text);
  return Ok();
}

// Rendered from the parsed element, not cut from the source: { "a" : 1 } comes back as {"a":1},
// and an integer that Parse widened comes back as a float.
std::string Raw(element e) {
  return simdjson::minify(e);
}

namespace {
std::string_view typeName(element e) {
  switch (e.type()) {
    case simdjson::dom::element_type::ARRAY:
      return "array";
    case simdjson::dom::element_type::OBJECT:
      return "object";
    case simdjson::dom::element_type::STRING:
      return "string";
    case simdjson::dom::element_type::BOOL:
      return "bool";
    case simdjson::dom::element_type::NULL_VALUE:
      return "null";
    // Signed, unsigned and floating numbers are separate element types in simdjson; messages call
    // them all "number".
    default:
      return "number";
  }
}
Error wrongType(element e, std::string_view what, std::string_view want) {
  return NewError(fmt::format("cannot read JSON {} into {} of type {}", typeName(e), what, want));
}
}  // namespace

Result<std::string> GetString(element e, std::string_view what) {
  std::string_view s;
  // get() returns an error code, so a true condition means failure. The view it fills points into
  // the parser, hence the copy returned below.
  if (e.get_string().get(s)) return Unexpected(wrongType(e, what, "string"));
  return std::string(s);
}

Result<bool> GetBool(element e, std::string_view what) {
  bool b = false;
  if (e.get_bool().get(b)) return Unexpected(wrongType(e, what, "bool"));
  return b;
}

Result<double> GetNumber(element e, std::string_view what) {
  double d = 0;
  // Integers are converted, so 3 reads as 3.0; those beyond 2^53 may be rounded to the nearest
  // double.
  if (e.is_number() && !e.get_double().get(d)) return d;
  return Unexpected(wrongType(e, what, "number"));
}

Result<int64_t> GetInt(element e, std::string_view what) {
  int64_t i = 0;
  // Floats are refused even when whole, so 3.0 fails, and so does an integer above the int64
  // maximum.
  if (!e.get_int64().get(i)) return i;
  return Unexpected(wrongType(e, what, "integer"));
}

Result<Labels> ReadLabels(element e) {
  simdjson::dom::object obj;
  if (e.get_object().get(obj)) return Unexpected(wrongType(e, "labels", "object"));
  Labels labels;
  for (auto [key, value] : obj) {
    auto v = GetString(value, "label value");
    if (!v) return Unexpected(v.error());
    // Assignment makes the last of several equal keys win. A value that is not a string, null
    // included, fails the whole read.
    labels[std::string(key)] = *std::move(v);
  }
  return labels;
}

std::string FormatRFC3339(std::chrono::sys_time<std::chrono::nanoseconds> t) {
  return FormatDateTime(t, 'T') + 'Z';
}

Result<std::chrono::sys_time<std::chrono::nanoseconds>> ParseRFC3339(std::string_view text) {
  using namespace std::chrono;
  auto bad = [&] {
    return Unexpected(NewError(fmt::format("cannot parse {} as RFC 3339 time", text)));
  };
  // Reads exactly `len` characters at `pos`. A shorter match fails: "7:" stops after one
  // character, so it is no two-character field.
  auto num = [&](size_t pos, size_t len, int& out) {
    if (pos + len > text.size()) return false;
    auto [p, ec] = std::from_chars(text.data() + pos, text.data() + pos + len, out);
    return ec == std::errc() && p == text.data() + pos + len;
  };
  int y, mo, d, h, mi, s;
  // The size test must come first, as it keeps the fixed positions below in range: 19 characters
  // of date and time plus at least one for the zone.
  if (text.size() < 20 || text[4] != '-' || text[7] != '-' ||
      (text[10] != 'T' && text[10] != 't') || text[13] != ':' || text[16] != ':' || !num(0, 4, y) ||
      !num(5, 2, mo) || !num(8, 2, d) || !num(11, 2, h) || !num(14, 2, mi) || !num(17, 2, s)) {
    return bad();
  }
  const year_month_day ymd{year(y), month(unsigned(mo)), day(unsigned(d))};
  // ok() refuses days the month does not have, such as February 30. A leap second written as 60 is
  // refused as well.
  if (!ymd.ok() || h > 23 || mi > 59 || s > 59) return bad();
  size_t pos = 19;
  int64_t frac_ns = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    int digits = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Digits after the ninth are consumed but dropped, so the fraction is truncated to
      // nanoseconds, not rounded.
      if (digits < 9) frac_ns = frac_ns * 10 + (text[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0) return bad();
    // Scales short fractions up to nanoseconds: ".5" gives 5, and eight more multiplications make
    // it 500000000.
    for (int i = digits; i < 9; ++i) frac_ns *= 10;
  }
  int offset_min = 0;
  // The body is empty because Z means an offset of zero. Both branches also require the zone to
  // end the text, so trailing characters fail.
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z') && pos + 1 == text.size()) {
  } else if (pos + 6 == text.size() && (text[pos] == '+' || text[pos] == '-') &&
             text[pos + 3] == ':') {
    int oh, om;
    if (!num(pos + 1, 2, oh) || !num(pos + 4, 2, om)) return bad();
    offset_min = (oh * 60 + om) * (text[pos] == '-' ? -1 : 1);
  } else {
    return bad();
  }
  // Local time minus offset gives UTC: 12:00 at +02:00 subtracts 120 minutes and becomes 10:00.
  auto t = sys_days(ymd) + hours(h) + minutes(mi) + seconds(s) + nanoseconds(frac_ns) -
           minutes(offset_min);
  return time_point_cast<nanoseconds>(t);
}

}  // namespace cv::data::internal
