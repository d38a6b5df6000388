#include "graphite/render_parse.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <memory>
#include <simdjson.h>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/json_number.h"
#include "core/strings.h"
#include "data/field.h"
#include "data/frame_meta.h"
#include "data/vector.h"
#include "errsource/errsource.h"
#include "graphite/null_float.h"

namespace graphite {
namespace {

namespace od = simdjson::ondemand;
using cv::data::Time;

// An instant holds int64 nanoseconds, so whole seconds beyond this cannot be represented.
constexpr double kMaxUnixSeconds = 9223372036.0;

// What the frames of an answer may cost, in memory while they are built and again as encoded
// Arrow files, is bounded by its size: a few bytes such as {} or "a":1 must not turn into a frame
// or a label of a kilobyte each (the 2 GiB message limit, the process's memory). The allowance
// keeps answers of many short series, such as a wildcard over thousands of metrics with a point
// or two each, well inside.
constexpr size_t kCostPerBodyByte = 8;
constexpr size_t kCostAllowance = size_t{64} << 20;
// Measured: an encoded frame of one series without points is about 1.1 KB (schema and footer,
// each with the meta, config and labels texts). In memory the frame holds its meta and two
// fields (each with its config) inline; the columns, the shared pointer's block and the meta
// type text come on top.
constexpr size_t kEncodedFrameBytes = 1280;
constexpr size_t kFrameCost = kEncodedFrameBytes + sizeof(cv::data::Frame) +
                              2 * sizeof(cv::data::Field) + sizeof(cv::data::Column<Time>) +
                              sizeof(cv::data::NullableColumn<double>) + 64;
// A row: time and value in the columns (17 bytes) and in the Arrow file (16 and a bit).
constexpr size_t kRowCost = 34;
// A label: a map node holding two strings, and its quoted pair in the labels text.
constexpr size_t kLabelCost = 2 * sizeof(std::string) + 48 + 6;

struct ParseFailure {
  std::string text;
};

std::string jsonTypeName(od::json_type t) {
  switch (t) {
    case od::json_type::array:
      return "array";
    case od::json_type::object:
      return "object";
    case od::json_type::number:
      return "number";
    case od::json_type::string:
      return "string";
    case od::json_type::boolean:
      return "bool";
    case od::json_type::null:
      return "null";
  }
  return "value";
}

bool keyIs(std::string_view key, std::string_view want) {
  if (key.size() != want.size()) return false;
  for (size_t i = 0; i < key.size(); ++i) {
    char a = key[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (a != want[i]) return false;
  }
  return true;
}

std::string syntaxError(simdjson::error_code code) {
  return fmt::format("invalid JSON: {}", simdjson::error_message(code));
}

inline bool isSpace(char c) {
  return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}

// The body is the one word null, which decodes as no series at all.
bool isNullDocument(std::string_view body) {
  size_t i = 0;
  while (i < body.size() && isSpace(body[i])) ++i;
  if (body.substr(i, 4) != "null") return false;
  for (i += 4; i < body.size(); ++i)
    if (!isSpace(body[i])) return false;
  return true;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') return (c | 0x20) - 'a' + 10;
  return -1;
}

// The four hex digits of a \u escape at p (just past the 'u'); false when they are not that.
bool readHex4(const char* p, const char* end, uint32_t& out) {
  if (end - p < 4) return false;
  out = 0;
  for (int i = 0; i < 4; ++i) {
    const int d = hexDigit(p[i]);
    if (d < 0) return false;
    out = out << 4 | static_cast<uint32_t>(d);
  }
  return true;
}

void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | cp >> 6);
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | cp >> 12);
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | cp >> 18);
    out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The JSON string at p (its opening quote), unescaped into out; the position after its closing
// quote, or nullptr when the text is no valid string (bad escape, control character, bytes that
// are not UTF-8). A \u escape of half a surrogate pair without its other half becomes U+FFFD:
// graphite-web writes the bytes of a file name that is not UTF-8 that way ("a.caf\udce9"), and one
// such name must not lose the whole answer. Both readers use this, so they agree on every string.
const char* readString(const char* p, const char* const end, std::string& out) {
  if (p >= end || *p != '"') return nullptr;
  ++p;
  out.clear();
  const char* run = p;
  while (p < end) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"') {
      out.append(run, p);
      return cv::ValidUtf8(out) ? p + 1 : nullptr;
    }
    if (c < 0x20) return nullptr;
    if (c != '\\') {
      ++p;
      continue;
    }
    out.append(run, p);
    if (++p >= end) return nullptr;
    switch (*p) {
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      case '/':
        out += '/';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        uint32_t unit = 0;
        if (!readHex4(p + 1, end, unit)) return nullptr;
        p += 4;
        if (unit >= 0xD800 && unit <= 0xDBFF) {
          uint32_t low = 0;
          if (end - p >= 7 && p[1] == '\\' && p[2] == 'u' && readHex4(p + 3, end, low) &&
              low >= 0xDC00 && low <= 0xDFFF) {
            appendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
            p += 6;
          } else {
            appendUtf8(out, 0xFFFD);  // the next escape, if any, is read on its own
          }
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
          appendUtf8(out, 0xFFFD);
        } else {
          appendUtf8(out, unit);
        }
        break;
      }
      default:
        return nullptr;
    }
    run = ++p;
  }
  return nullptr;
}

std::string_view trimRight(std::string_view s) {
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// The general reader leaves numbers, strings and literals to the helpers below, which read the
// token's own text: simdjson's on-demand getters misread some long numbers, refuse the ones past
// float64's range, refuse half surrogate pairs, and a value that is only skipped is never checked.

std::optional<ParseFailure> numberValue(od::value& v, double& out) {
  if (!cv::json::ReadNumber(trimRight(v.raw_json_token()), out))
    return ParseFailure{"invalid JSON: Problem while parsing a number"};
  return std::nullopt;
}

std::optional<ParseFailure> stringValue(od::value& v, std::string& out) {
  const std::string_view token = v.raw_json_token();
  if (readString(token.data(), token.data() + token.size(), out) == nullptr)
    return ParseFailure{"invalid JSON: Problem while parsing a string"};
  // Consumed, not left to the iterator: it skips a string followed by ':' as if it were a key,
  // which would let {"a":"b":[...]} through.
  od::raw_json_string consumed;
  if (auto err = v.get_raw_json_string().get(consumed)) return ParseFailure{syntaxError(err)};
  return std::nullopt;
}

// A key's text: the on-demand key points just past its opening quote into the buffer that ends
// at `end`; stage one found its closing quote, where readString stops.
std::optional<ParseFailure> keyText(od::field& field, const char* end, std::string& out) {
  const char* quote = field.key().raw() - 1;
  if (readString(quote, end, out) == nullptr)
    return ParseFailure{"invalid JSON: Problem while parsing a string"};
  return std::nullopt;
}

std::optional<ParseFailure> checkNull(od::value& v) {
  bool is_null = false;
  if (auto err = v.is_null().get(is_null)) return ParseFailure{syntaxError(err)};
  if (!is_null) return ParseFailure{syntaxError(simdjson::N_ATOM_ERROR)};
  return std::nullopt;
}

std::optional<ParseFailure> checkBool(od::value& v) {
  bool b = false;
  if (auto err = v.get_bool().get(b)) return ParseFailure{syntaxError(err)};
  return std::nullopt;
}

// Nesting that the general reader follows in values it does not use; simdjson's own default.
constexpr int kMaxDepth = 1024;

// Reads a value that is not used through to its end, so that it must be valid JSON as a whole.
std::optional<ParseFailure> checkValue(od::value v, const char* end, int depth) {
  if (depth > kMaxDepth) return ParseFailure{syntaxError(simdjson::DEPTH_ERROR)};
  od::json_type type;
  if (auto err = v.type().get(type)) return ParseFailure{syntaxError(err)};
  switch (type) {
    case od::json_type::null:
      return checkNull(v);
    case od::json_type::boolean:
      return checkBool(v);
    case od::json_type::number: {
      double d;
      return numberValue(v, d);
    }
    case od::json_type::string: {
      std::string s;
      return stringValue(v, s);
    }
    case od::json_type::array: {
      od::array arr;
      if (auto err = v.get_array().get(arr)) return ParseFailure{syntaxError(err)};
      for (auto element : arr) {
        od::value item;
        if (auto err = element.get(item)) return ParseFailure{syntaxError(err)};
        if (auto failure = checkValue(item, end, depth + 1)) return failure;
      }
      return std::nullopt;
    }
    case od::json_type::object: {
      od::object obj;
      if (auto err = v.get_object().get(obj)) return ParseFailure{syntaxError(err)};
      std::string key;
      for (auto result : obj) {
        od::field field;
        if (auto err = std::move(result).get(field)) return ParseFailure{syntaxError(err)};
        if (auto failure = keyText(field, end, key)) return failure;
        if (auto failure = checkValue(field.value(), end, depth + 1)) return failure;
      }
      return std::nullopt;
    }
  }
  return ParseFailure{syntaxError(simdjson::INCORRECT_TYPE)};
}

// Runs f(key, member, type) for each member of obj, stopping at the first failure.
template <class F>
std::optional<ParseFailure> forEachField(od::object obj, const char* end, F&& f) {
  std::string key;
  for (auto result : obj) {
    od::field field;
    if (auto err = std::move(result).get(field)) return ParseFailure{syntaxError(err)};
    if (auto failure = keyText(field, end, key)) return failure;
    od::value member = field.value();
    od::json_type type;
    if (auto err = member.type().get(type)) return ParseFailure{syntaxError(err)};
    if (auto failure = f(key, member, type)) return failure;
  }
  return std::nullopt;
}

// The point scanners read the body in place and lean on how it is held: a std::string ends in
// '\0', which no token accepts, so their loops stop at the end of the body without a bounds test;
// and at least simdjson::SIMDJSON_PADDING bytes are allocated after it, so eight-byte loads at any
// position up to that '\0' stay inside the allocation. A shorter text (a raw_json() slice) lies
// within the same body; a scan that runs past its end is refused by the caller.

inline uint64_t load8(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  return v;  // the first byte is the lowest
}

inline bool isNull(const char* p) {
  return std::memcmp(p, "null", 4) == 0;
}

inline const char* skipWs(const char* p) {
  while (isSpace(*p)) ++p;
  return p;
}

// How many of the eight bytes of v, from the first, are ASCII digits (8 when all are).
[[gnu::always_inline]] inline int leadingDigits(uint64_t v) {
  const uint64_t t = v ^ 0x3030303030303030u;  // a digit becomes its value
  // A byte from 10 up gets its high bit set by the sum or has it already. Only a byte that is no
  // digit carries into the next one, and bytes past the first non-digit do not matter.
  const uint64_t flags = ((t + 0x7676767676767676u) | t) & 0x8080808080808080u;
  return std::countr_zero(flags) >> 3;  // 64 >> 3 = 8 when all are digits
}

// The value of the first n (1 to 8) digits of v: shifted so that the bytes past them drop out
// and zeros lead, then combined in pairs, fours and eights.
[[gnu::always_inline]] inline uint64_t digitsValue(uint64_t v, int n) {
  uint64_t t = (v ^ 0x3030303030303030u) << (8 * (8 - n));
  t = (t * 10 + (t >> 8)) & 0x00FF00FF00FF00FFu;
  t = (t * 100 + (t >> 16)) & 0x0000FFFF0000FFFFu;
  return (t * 10000 + (t >> 32)) & 0xFFFFFFFFu;
}

constexpr uint64_t kPow10[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};

// Appends the run of digits at p to acc (wrapping past 19 digits, when acc is no longer used)
// and returns how many there were.
[[gnu::always_inline]] inline int digitRun(const char*& p, uint64_t& acc) {
  int total = 0;
  while (true) {
    const uint64_t v = load8(p);
    const int n = leadingDigits(v);
    if (n == 0) return total;
    acc = acc * kPow10[n] + digitsValue(v, n);
    p += n;
    total += n;
    if (n < 8) return total;
  }
}

// A JSON number's digits as one integer, with the count of those after the point.
struct Decimal {
  uint64_t mantissa = 0;
  int digits = 0;  // significant: a lone leading zero does not count
  int fraction = 0;
  bool negative = false;
  bool exponent = false;

  // Both the mantissa and the power of ten are exact doubles, so one correctly rounded division
  // gives the nearest double to the decimal (Clinger's fast path).
  bool Exact() const { return !exponent && digits <= 15; }
};

// The JSON number at p; the position after it, or nullptr when the text there is not one.
[[gnu::always_inline]] inline const char* scanDecimal(const char* p, Decimal& d) {
  d.negative = *p == '-';
  p += d.negative;
  const char first = *p;
  const int whole = digitRun(p, d.mantissa);
  if (whole == 0) return nullptr;
  if (first != '0') {
    d.digits = whole;
  } else if (whole > 1) {
    return nullptr;  // a leading zero before more digits
  }
  if (*p == '.') {
    ++p;
    d.fraction = digitRun(p, d.mantissa);
    if (d.fraction == 0) return nullptr;
    d.digits += d.fraction;
  }
  if ((*p | 0x20) == 'e') {
    d.exponent = true;
    ++p;
    if (*p == '+' || *p == '-') ++p;
    if (*p < '0' || *p > '9') return nullptr;
    while (*p >= '0' && *p <= '9') ++p;
  }
  return p;
}

// The double nearest to the number scanned from [start, stop): +-Inf or +-0 past float64's range,
// as Graphite means 1e9999.
[[gnu::always_inline]] inline double toDouble(const char* start, const char* stop,
                                              const Decimal& d) {
  static constexpr double kPowers[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                       1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
  if (d.Exact()) [[likely]] {
    const double v = static_cast<double>(d.mantissa) / kPowers[d.fraction];
    return d.negative ? -v : v;
  }
  const std::string_view text(start, static_cast<size_t>(stop - start));
  // Python writes 15 to 17 significant digits for most computed values; the digits read so far
  // settle those without reading the text again.
  if (!d.exponent && d.digits <= 19)
    return cv::json::DecimalValue(d.mantissa, -d.fraction, d.negative, text);
  return cv::json::NumberValue(text);
}

// A JSON number or null at p; the position after it, or nullptr for anything else.
[[gnu::always_inline]] inline const char* scanNumber(const char* p, double& out, bool& valid) {
  if (isNull(p)) {
    valid = false;
    return p + 4;
  }
  Decimal d;
  const char* stop = scanDecimal(p, d);
  if (stop == nullptr) return nullptr;
  out = toDouble(p, stop, d);
  valid = true;
  return stop;
}

// Whole seconds this far from the epoch still fit an instant.
constexpr uint64_t kMaxWholeSeconds = 9223372036;

// One point as read from the text.
struct PointText {
  double value = 0;
  double ts = 0;  // the timestamp, when it is not read straight into seconds
  int64_t seconds = 0;
  bool value_valid = false;
  bool ts_valid = false;
  bool seconds_ok = false;  // seconds holds the row's time
};

// A point's timestamp at p: null or a number; the position after it, or nullptr.
[[gnu::always_inline]] inline const char* scanTimestamp(const char* p, PointText& pt) {
  if (isNull(p)) return p + 4;
  const char* start = p;
  Decimal d;
  p = scanDecimal(p, d);
  if (p == nullptr) return nullptr;
  if (!d.exponent && d.fraction == 0 && d.digits <= 15 && d.mantissa <= kMaxWholeSeconds)
      [[likely]] {
    pt.seconds = d.negative ? -static_cast<int64_t>(d.mantissa) : static_cast<int64_t>(d.mantissa);
    pt.seconds_ok = true;
    return p;
  }
  pt.ts = toDouble(start, p, d);
  pt.ts_valid = true;
  return p;
}

// A point in the common form, [number|null] or [number|null, number|null], at p (its '['); the
// position after its ']', or nullptr.
[[gnu::always_inline]] inline const char* scanPoint(const char* p, PointText& pt) {
  p = scanNumber(skipWs(p + 1), pt.value, pt.value_valid);
  if (p == nullptr) return nullptr;
  p = skipWs(p);
  if (*p == ',') {
    p = scanTimestamp(skipWs(p + 1), pt);
    if (p == nullptr) return nullptr;
    p = skipWs(p);
  }
  if (*p != ']') return nullptr;  // also a third member: the general path reads it
  return p + 1;
}

// The point text graphite-web writes, "[v, t]": v null or a plain decimal -?d+(.d+)? of at most
// seven whole and six fraction digits, t ten digits of whole seconds (or up to ten), one optional
// space after the comma. Each point's end is found from a few eight-byte loads at offsets known
// in advance, with branches only where the text keeps its shape from point to point, so reading
// one point need not wait for the digits of the one before. Anything else (and any doubt)
// returns nullptr and scanPoint reads the point instead. p is at the point's '['; the result
// follows its ']'.
[[gnu::always_inline]] inline const char* plainPoint(const char* p, PointText& pt) {
  static constexpr double kPowers[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7};
  const char* q = p + 1;
  if (isNull(q)) {
    pt.value = 0;
    pt.value_valid = false;
    q += 4;
  } else {
    bool negative = false;
    if (*q == '-') [[unlikely]] {
      negative = true;
      ++q;
    }
    const uint64_t word = load8(q);
    const int whole = leadingDigits(word);  // 8: no end in this word
    if (whole == 0 || whole == 8 || (whole > 1 && *q == '0')) return nullptr;
    const bool point = static_cast<char>(word >> (8 * whole)) == '.';
    // The bytes after the point, zero-filled (zero is no digit), so at most 8 - whole - 1 digits.
    const uint64_t after = (word >> (8 * whole)) >> 8;
    const int digits_after = leadingDigits(after);
    // No digit after the point, or digits up to the end of the word, which may go on past it.
    if (point && (digits_after == 0 || digits_after == 7 - whole)) return nullptr;
    const int fraction = point ? digits_after : 0;
    uint64_t mantissa = digitsValue(word, whole) * kPow10[fraction];
    if (point) mantissa += digitsValue(after, fraction > 0 ? fraction : 1);
    q += whole + (point ? fraction + 1 : 0);
    if ((*q | 0x20) == 'e') return nullptr;
    // At most thirteen digits: one correctly rounded division, as in toDouble.
    const double v = static_cast<double>(mantissa) / kPowers[fraction];
    pt.value = negative ? -v : v;
    pt.value_valid = true;
  }
  if (*q != ',') return nullptr;
  if (q[1] == ' ') {
    q += 2;
  } else {
    q += 1;
  }
  const uint64_t high_word = load8(q);
  const uint64_t low_word = load8(q + 8);
  const int high = leadingDigits(high_word);
  const int low = leadingDigits(low_word);
  uint64_t seconds;
  if (high == 8 && low == 2) [[likely]] {  // ten digits: the seconds of these decades
    seconds = digitsValue(high_word, 8) * 100 + digitsValue(low_word, 2);
    q += 10;
  } else if (high >= 1 && high < 8) {
    seconds = digitsValue(high_word, high);
    q += high;
  } else if (high == 8 && low < 2) {
    seconds = digitsValue(high_word, 8);
    if (low == 1) seconds = seconds * 10 + digitsValue(low_word, 1);
    q += 8 + low;
  } else {
    return nullptr;  // no digit, or more than ten
  }
  if (*q != ']' || seconds > kMaxWholeSeconds || (high > 1 && (high_word & 0xFF) == '0'))
    return nullptr;
  pt.seconds = static_cast<int64_t>(seconds);
  pt.seconds_ok = true;
  pt.ts_valid = true;
  return q + 1;
}

// Where rows are written: the columns' storage, grown ahead of the rows.
struct RowSlots {
  Time* time;
  double* value;
  uint8_t* valid;
  size_t capacity;
};

// Resizes both columns to `capacity` rows (the first rows kept) and hands out their storage.
[[gnu::noinline]] RowSlots makeRoom(cv::data::Column<Time>& times,
                                    cv::data::NullableColumn<double>& values, size_t capacity) {
  times.Resize(capacity);
  values.Resize(capacity);
  return {times.MutableValues().data(), values.MutableValues().data(),
          values.MutableValidity().data(), capacity};
}

// Cuts both columns to their `rows` rows; storage far larger than that (a guess from a longer
// series) is given back, so no column holds more than twice what it needs.
void finishRows(cv::data::Column<Time>& times, cv::data::NullableColumn<double>& values,
                size_t rows) {
  times.Resize(rows);
  values.Resize(rows);
  if (times.Cap() / 2 <= rows) return;
  const auto kept_times = times.Values();
  times = cv::data::Column<Time>(std::vector<Time>(kept_times.begin(), kept_times.end()));
  cv::data::NullableColumn<double> fitted;
  fitted.Reserve(rows);
  fitted.Resize(rows);
  if (rows > 0) {
    std::memcpy(fitted.MutableValues().data(), values.Values().data(), rows * sizeof(double));
    std::memcpy(fitted.MutableValidity().data(), values.Validity().data(), rows);
  }
  values = std::move(fitted);
}

// One tag of a series, kept until the object ends because "target" may come after "tags".
struct PendingTag {
  std::string key;
  std::optional<std::string> text;  // nullopt: no label unless the key is "name"
};

// The label text of a number tag: its plain decimal form. Infinities have none, and get no label.
std::optional<std::string> numberTagText(double d) {
  if (!std::isfinite(d)) return std::nullopt;
  return FormatPlainFloat(d);
}

class SeriesParser {
 public:
  SeriesParser(std::string_view ref_id, std::string_view body)
      : ref_id_(ref_id),
        budget_(budgetFor(body.size())),
        body_size_(body.size()),
        end_(body.data() + body.size()) {}

  // Appends one frame per series of `series` (a list or null) to out.
  std::optional<ParseFailure> ParseList(od::value list, cv::data::Frames& out) {
    od::json_type type;
    if (auto err = list.type().get(type)) return ParseFailure{syntaxError(err)};
    if (type == od::json_type::null) return checkNull(list);
    if (type != od::json_type::array)
      return ParseFailure{fmt::format("expected a list of series, found {}", jsonTypeName(type))};
    od::array arr;
    if (auto err = list.get_array().get(arr)) return ParseFailure{syntaxError(err)};
    size_t index = 0;
    for (auto element : arr) {
      od::value v;
      if (auto err = element.get(v)) return ParseFailure{syntaxError(err)};
      if (auto failure = parseSeries(v, index, out)) return failure;
      if (limit_error_) return ParseFailure{limit_error_->Text()};
      ++index;
    }
    return std::nullopt;
  }

  // A later "series" member replaces the list before it, and with it its point errors and cost.
  void StartList() {
    point_error_.reset();
    cost_ = 0;
  }

  // The whole body in the common list shape; false when the general path must read it. Also true
  // when the answer costs too much: LimitError() then says so.
  bool ScanAll(std::string_view body, cv::data::Frames& out) {
    const char* const end = body.data() + body.size();
    const char* p = skipSpace(body.data(), end);
    if (p >= end || *p++ != '[') return false;
    p = skipSpace(p, end);
    if (p < end && *p == ']') return skipSpace(p + 1, end) == end;
    while (true) {
      p = scanSeries(skipSpace(p, end), end, out);
      if (limit_error_) return true;
      if (p == nullptr) return false;
      p = skipSpace(p, end);
      if (p >= end) return false;
      if (*p == ']') return skipSpace(p + 1, end) == end;
      if (*p++ != ',') return false;
    }
  }

  std::optional<cv::Error> TakePointError() { return std::move(point_error_); }
  const std::optional<cv::Error>& LimitError() const { return limit_error_; }

  // One series object of the common form between p and end, read while later bytes of the body
  // are still arriving; the position after it, or nullptr (then Restore the mark taken before).
  const char* ScanSeries(const char* p, const char* end, cv::data::Frames& out) {
    return scanSeries(p, end, out);
  }
  // What a failed ScanSeries may have changed.
  struct Mark {
    std::optional<cv::Error> point_error;
    size_t cost;
    size_t row_hint;
  };
  Mark Save() const { return {point_error_, cost_, row_hint_}; }
  void Restore(Mark mark) {
    point_error_ = std::move(mark.point_error);
    cost_ = mark.cost;
    row_hint_ = mark.row_hint;
  }
  // The body read so far: its size bounds what the series read from it may cost.
  void SetBodySize(size_t size) {
    body_size_ = size;
    budget_ = budgetFor(size);
  }

 private:
  static size_t budgetFor(size_t body_size) {
    return kCostPerBodyByte * body_size + kCostAllowance;
  }

  std::optional<ParseFailure> parseSeries(od::value v, size_t index, cv::data::Frames& out) {
    od::json_type type;
    if (auto err = v.type().get(type)) return ParseFailure{syntaxError(err)};
    auto frame = newFrame();
    auto& times = frame->fields[0].Values<Time>();
    auto& values = frame->fields[1].NullableValues<double>();
    std::string target, key;
    std::vector<PendingTag> tags;
    bool has_tags = false;
    const std::optional<cv::Error> error_before = point_error_;
    if (type == od::json_type::null) {
      if (auto failure = checkNull(v)) return failure;
    } else {
      if (type != od::json_type::object)
        return ParseFailure{
            fmt::format("series {}: expected an object, found {}", index, jsonTypeName(type))};
      od::object obj;
      if (auto err = v.get_object().get(obj)) return ParseFailure{syntaxError(err)};
      for (auto result : obj) {
        od::field field;
        if (auto err = std::move(result).get(field)) return ParseFailure{syntaxError(err)};
        if (auto failure = keyText(field, end_, key)) return failure;
        od::value member = field.value();
        if (keyIs(key, "target")) {
          if (auto failure = readTarget(member, index, target)) return failure;
        } else if (keyIs(key, "datapoints")) {
          times.Clear();
          values.Clear();
          point_error_ = error_before;  // only the last datapoints member counts
          if (auto failure = readPoints(member, index, times, values)) return failure;
        } else if (keyIs(key, "tags")) {
          if (auto failure = readTags(member, index, tags, has_tags)) return failure;
        } else if (auto failure = checkValue(member, end_, 1)) {
          return failure;
        }
      }
    }
    if (!charge(frameCost(*frame, target, tags, has_tags))) return std::nullopt;
    if (point_error_) return std::nullopt;  // no frame is returned; keep validating the body
    finishFrame(*frame, std::move(target), tags, has_tags);
    out.push_back(std::move(frame));
    return std::nullopt;
  }

  // Adds what a piece of the answer will cost; false, with the limit error recorded, once the
  // answer as a whole costs more than its size allows.
  bool charge(size_t bytes) {
    cost_ += bytes;
    if (cost_ <= budget_) return true;
    if (!limit_error_) {
      limit_error_ = cv::errsource::DownstreamError(
          cv::NewError(fmt::format("Graphite's answer of {} bytes holds too many series or tags "
                                   "for its size: its frames would take more "
                                   "than {} bytes; narrow the query",
                                   body_size_, budget_)));
    }
    return false;
  }

  // The rows, the frame around them and the target's copies (display name, name label); the tags
  // were charged as they were read.
  static size_t frameCost(const cv::data::Frame& frame, const std::string& target,
                          const std::vector<PendingTag>& tags, bool has_tags) {
    size_t cost = kFrameCost + kRowCost * frame.fields[0].Len() + 2 * target.size();
    if (has_tags) {
      for (const PendingTag& tag : tags)
        if (tag.key == "name") cost += target.size();
    }
    return cost;
  }

  bool chargeTag(const PendingTag& tag) {
    return charge(kLabelCost + 2 * (tag.key.size() + (tag.text ? tag.text->size() : 0)));
  }

// GCC 12 reports moving an empty std::optional<Labels> as a read of uninitialised memory (clang,
// which builds the fuzzers, has no such warning).
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
  std::shared_ptr<cv::data::Frame> newFrame() const {
    auto frame = std::make_shared<cv::data::Frame>();
    frame->ref_id = std::string(ref_id_);
    cv::data::FrameMeta meta;
    meta.type = std::string(cv::data::kFrameTypeTimeSeriesMulti);
    frame->meta = std::move(meta);
    frame->fields.emplace_back("time", std::nullopt, std::make_unique<cv::data::Column<Time>>());
    frame->fields.emplace_back("value", cv::data::Labels{},
                               std::make_unique<cv::data::NullableColumn<double>>());
    return frame;
  }
#pragma GCC diagnostic pop

  static void finishFrame(cv::data::Frame& frame, std::string target,
                          const std::vector<PendingTag>& tags, bool has_tags) {
    cv::data::Labels labels;
    if (has_tags) {
      for (const PendingTag& tag : tags) {
        if (tag.key == "name") {
          labels[tag.key] = target.substr(0, target.find(';'));
        } else if (tag.text) {
          labels[tag.key] = *tag.text;
        } else {
          labels.erase(tag.key);  // a later duplicate without a text replaces the earlier one
        }
      }
    }
    cv::data::Field& value = frame.fields[1];
    value.labels = std::move(labels);
    cv::data::FieldConfig config;
    config.display_name_from_ds = std::move(target);
    value.config = std::move(config);
  }

  // Checks a member's JSON type: a valid null sets is_null; another type than `want` fails.
  static std::optional<ParseFailure> checkType(od::value& member, od::json_type want, size_t index,
                                               std::string_view what, bool& is_null) {
    od::json_type type;
    if (auto err = member.type().get(type)) return ParseFailure{syntaxError(err)};
    is_null = type == od::json_type::null;
    if (is_null) return checkNull(member);
    if (type == want) return std::nullopt;
    return ParseFailure{fmt::format("series {}: {}: expected {}, found {}", index, what,
                                    want == od::json_type::string  ? "a string"
                                    : want == od::json_type::array ? "a list"
                                                                   : "an object",
                                    jsonTypeName(type))};
  }

  std::optional<ParseFailure> readTarget(od::value member, size_t index, std::string& target) {
    bool is_null = false;
    if (auto failure = checkType(member, od::json_type::string, index, "target", is_null))
      return failure;
    if (is_null) return std::nullopt;
    return stringValue(member, target);
  }

  std::optional<ParseFailure> readTags(od::value member, size_t index,
                                       std::vector<PendingTag>& tags, bool& has_tags) {
    bool is_null = false;
    if (auto failure = checkType(member, od::json_type::object, index, "tags", is_null))
      return failure;
    if (is_null) {  // a null map replaces what came before
      tags.clear();
      has_tags = false;
      return std::nullopt;
    }
    has_tags = true;
    od::object obj;
    if (auto err = member.get_object().get(obj)) return ParseFailure{syntaxError(err)};
    return forEachField(
        obj, end_,
        [&](const std::string& key, od::value& v, od::json_type vt) -> std::optional<ParseFailure> {
          PendingTag tag{key, std::nullopt};
          if (vt == od::json_type::string) {
            std::string text;
            if (auto failure = stringValue(v, text)) return failure;
            tag.text = std::move(text);
          } else if (vt == od::json_type::number) {
            double d = 0;
            if (auto failure = numberValue(v, d)) return failure;
            tag.text = numberTagText(d);
          } else if (auto failure = checkValue(v, end_, 2)) {
            return failure;
          }
          if (!chargeTag(tag)) return ParseFailure{limit_error_->Text()};
          tags.push_back(std::move(tag));
          return std::nullopt;
        });
  }

  // A nullable float: null, a number, or an object with Float64/Valid members (which always
  // yields a valid number). Anything else fails.
  [[gnu::noinline]] std::optional<ParseFailure> readFloat(od::value v, double& out, bool& valid,
                                                          const char* what) const {
    od::json_type type;
    if (auto err = v.type().get(type)) return ParseFailure{syntaxError(err)};
    switch (type) {
      case od::json_type::null:
        valid = false;
        out = 0;
        return checkNull(v);
      case od::json_type::number:
        valid = true;
        return numberValue(v, out);
      case od::json_type::object: {
        od::object obj;
        if (auto err = v.get_object().get(obj)) return ParseFailure{syntaxError(err)};
        out = 0;
        auto failure = forEachField(
            obj, end_,
            [&](const std::string& key, od::value& member,
                od::json_type mt) -> std::optional<ParseFailure> {
              if (keyIs(key, "float64")) {
                if (mt == od::json_type::null) return checkNull(member);
                if (mt != od::json_type::number)
                  return ParseFailure{fmt::format("{}: Float64: expected a number, found {}", what,
                                                  jsonTypeName(mt))};
                return numberValue(member, out);
              }
              if (keyIs(key, "valid")) {
                if (mt == od::json_type::null) return checkNull(member);
                if (mt != od::json_type::boolean)
                  return ParseFailure{
                      fmt::format("{}: Valid: expected a bool, found {}", what, jsonTypeName(mt))};
                return checkBool(member);
              }
              return checkValue(member, end_, 3);
            });
        if (failure) return failure;
        valid = true;
        return std::nullopt;
      }
      default:
        return ParseFailure{
            fmt::format("{}: cannot decode a {} as a nullable float", what, jsonTypeName(type))};
    }
  }

  // Adds one row, or records why the point cannot become one (then no frame is returned and
  // later rows are not kept).
  void addRow(double value, bool value_valid, double ts, bool ts_valid,
              cv::data::Column<Time>& times, cv::data::NullableColumn<double>& values) {
    if (point_error_) return;
    int64_t seconds = 0;
    if (!rowSeconds(ts, ts_valid, seconds)) return;
    times.Append(Time(std::chrono::seconds(seconds)));
    if (value_valid) {
      values.Append(value);
    } else {
      values.AppendNull();
    }
  }

  // The whole seconds of a point's timestamp; false, with the first such error recorded, when
  // the point cannot become a row.
  [[gnu::noinline]] bool rowSeconds(double ts, bool ts_valid, int64_t& out) {
    if (!ts_valid) {
      if (!point_error_) point_error_ = cv::NewError("failed to parse data point timestamp");
      return false;
    }
    const double seconds = std::trunc(ts);
    if (!(seconds >= -kMaxUnixSeconds && seconds <= kMaxUnixSeconds)) {
      if (!point_error_) {
        point_error_ = cv::NewError(fmt::format(
            "failed to parse data point timestamp: {} is outside the range of representable times",
            cv::FormatFloatG(ts)));
      }
      return false;
    }
    out = static_cast<int64_t>(seconds);
    return true;
  }

  static const char* skipSpace(const char* p, const char* end) {
    while (p < end && isSpace(*p)) ++p;
    return p;
  }

  // The whole datapoints text in the common form; false (columns then undefined) otherwise.
  bool scanPoints(std::string_view text, cv::data::Column<Time>& times,
                  cv::data::NullableColumn<double>& values) {
    const char* end = text.data() + text.size();
    const char* p = scanPointsAt(skipSpace(text.data(), end), times, values);
    return p != nullptr && skipSpace(p, end) == end;
  }

  // A point list starting at p; the position after its ']', or nullptr when it is not in the
  // common form (the columns then hold no meaningful rows).
  const char* scanPointsAt(const char* p, cv::data::Column<Time>& times,
                           cv::data::NullableColumn<double>& values) {
    if (*p != '[') return nullptr;
    p = skipWs(p + 1);
    size_t rows = 0;
    if (*p != ']') {
      if (*p != '[')
        return nullptr;  // also the body's terminator, which the point readers would step over
      // Series of one answer tend to have the same length.
      RowSlots slots = makeRoom(times, values, std::max<size_t>(row_hint_, 64));
      auto addRow = [&](PointText& pt) {
        if (!pt.seconds_ok) [[unlikely]]
          rowSeconds(pt.ts, pt.ts_valid, pt.seconds);
        // Rows after a point error are written too: the series is dropped anyway.
        if (rows == slots.capacity) [[unlikely]]
          slots = makeRoom(times, values, rows * 2);
        slots.time[rows] = Time(std::chrono::seconds(pt.seconds));
        slots.value[rows] = pt.value;
        slots.valid[rows] = pt.value_valid;
        ++rows;
      };
      // p is at a point's '['; graphite-web's points take the plain reader, others the general one.
      // Values of a series tend to keep their form: after the plain reader fails on one (full
      // precision, most often), the next points go straight to the general one, and the plain
      // reader is tried again now and then.
      constexpr int kSkipAfterMiss = 16;
      int skip_plain = 0;
      while (true) {
        PointText pt;
        const char* q = nullptr;
        const bool try_plain = skip_plain == 0;
        if (try_plain) [[likely]] {
          q = plainPoint(p, pt);
        } else {
          --skip_plain;
        }
        if (q == nullptr) {
          if (try_plain) skip_plain = kSkipAfterMiss;
          pt = PointText{};
          q = scanPoint(p, pt);
          if (q == nullptr) return nullptr;
        }
        addRow(pt);
        if (*q == ',') [[likely]] {
          p = q + 1;
          if (*p == ' ') ++p;
          if (*p != '[') {
            p = skipWs(p);
            if (*p != '[') return nullptr;
          }
          continue;
        }
        q = skipWs(q);
        if (*q == ']') {
          p = q;
          break;
        }
        if (*q != ',') return nullptr;
        p = skipWs(q + 1);
        if (*p != '[') return nullptr;
      }
    }
    finishRows(times, values, rows);
    if (rows > 0) row_hint_ = rows;
    return p + 1;
  }

  // One series object in the common form: string keys; target a string or null; tags an object
  // of scalar values or null; datapoints a point list or null; other members scalars.
  const char* scanSeries(const char* p, const char* const end, cv::data::Frames& out) {
    if (end - p >= 4 && std::string_view(p, 4) == "null") return nullptr;  // rare: general path
    if (p >= end || *p++ != '{') return nullptr;
    auto frame = newFrame();
    auto& times = frame->fields[0].Values<Time>();
    auto& values = frame->fields[1].NullableValues<double>();
    std::string target, key, text;
    std::vector<PendingTag> tags;
    bool has_tags = false;
    const std::optional<cv::Error> error_before = point_error_;
    p = skipSpace(p, end);
    if (p < end && *p == '}') {
      ++p;
    } else {
      while (true) {
        p = readString(skipSpace(p, end), end, key);
        if (p == nullptr) return nullptr;
        p = skipSpace(p, end);
        if (p >= end || *p++ != ':') return nullptr;
        p = skipSpace(p, end);
        if (p >= end) return nullptr;
        const bool null = end - p >= 4 && std::string_view(p, 4) == "null";
        if (keyIs(key, "target")) {
          if (null) {
            p += 4;
          } else if ((p = readString(p, end, text)) != nullptr) {
            target = text;
          } else {
            return nullptr;
          }
        } else if (keyIs(key, "datapoints")) {
          times.Clear();
          values.Clear();
          point_error_ = error_before;  // only the last datapoints member counts
          p = null ? p + 4 : scanPointsAt(p, times, values);
        } else if (keyIs(key, "tags")) {
          p = null ? p + 4 : scanTags(p, end, tags);
          if (null) tags.clear();
          has_tags = !null;
        } else {
          p = skipScalar(p, end);
        }
        if (p == nullptr || limit_error_) return nullptr;
        p = skipSpace(p, end);
        if (p >= end) return nullptr;
        if (*p == '}') {
          ++p;
          break;
        }
        if (*p++ != ',') return nullptr;
      }
    }
    if (!charge(frameCost(*frame, target, tags, has_tags))) return nullptr;
    if (!point_error_) {
      finishFrame(*frame, std::move(target), tags, has_tags);
      out.push_back(std::move(frame));
    }
    return p;
  }

  static const char* skipScalar(const char* p, const char* const end) {
    if (p < end && *p == '"') {
      std::string ignored;
      return readString(p, end, ignored);
    }
    for (std::string_view word : {"null", "true", "false"})
      if (static_cast<size_t>(end - p) >= word.size() && std::string_view(p, word.size()) == word)
        return p + word.size();
    double d;
    bool valid;
    return scanNumber(p, d, valid);
  }

  const char* scanTags(const char* p, const char* const end, std::vector<PendingTag>& tags) {
    if (p >= end || *p++ != '{') return nullptr;
    p = skipSpace(p, end);
    if (p < end && *p == '}') return p + 1;
    std::string key;
    while (true) {
      p = readString(skipSpace(p, end), end, key);
      if (p == nullptr) return nullptr;
      p = skipSpace(p, end);
      if (p >= end || *p++ != ':') return nullptr;
      p = skipSpace(p, end);
      PendingTag tag{key, std::nullopt};
      if (p < end && *p == '"') {
        std::string text;
        p = readString(p, end, text);
        tag.text = std::move(text);
      } else if (p < end && (*p == '-' || (*p >= '0' && *p <= '9'))) {
        double d = 0;
        bool valid = false;
        p = scanNumber(p, d, valid);
        if (p != nullptr) tag.text = numberTagText(d);
      } else {
        p = skipScalar(p, end);  // literals give no label; objects and lists: the general path
      }
      if (p == nullptr || !chargeTag(tag)) return nullptr;
      tags.push_back(std::move(tag));
      p = skipSpace(p, end);
      if (p >= end) return nullptr;
      if (*p == '}') return p + 1;
      if (*p++ != ',') return nullptr;
    }
  }

  std::optional<ParseFailure> readPoints(od::value member, size_t index,
                                         cv::data::Column<Time>& times,
                                         cv::data::NullableColumn<double>& values) {
    bool is_null = false;
    if (auto failure = checkType(member, od::json_type::array, index, "datapoints", is_null))
      return failure;
    if (is_null) return std::nullopt;
    od::array points;
    if (auto err = member.get_array().get(points)) return ParseFailure{syntaxError(err)};
    // The common form, lists of [number|null, number|null], is read by a scanner of its own over
    // the array's text; anything else is read again by the general path below.
    std::string_view text;
    if (auto err = points.raw_json().get(text)) return ParseFailure{syntaxError(err)};
    const std::optional<cv::Error> saved_error = point_error_;
    if (scanPoints(text, times, values)) return std::nullopt;
    times.Clear();
    values.Clear();
    point_error_ = saved_error;
    std::string copy(text);
    copy.reserve(copy.size() + simdjson::SIMDJSON_PADDING);
    od::parser parser;
    od::document doc;
    if (auto err = parser.iterate(copy).get(doc)) return ParseFailure{syntaxError(err)};
    if (auto err = doc.get_array().get(points)) return ParseFailure{syntaxError(err)};
    // Keys inside the points lie in the copy.
    const char* const body_end = std::exchange(end_, copy.data() + copy.size());
    auto failure = readPointList(points, index, times, values);
    end_ = body_end;
    return failure;
  }

  std::optional<ParseFailure> readPointList(od::array points, size_t index,
                                            cv::data::Column<Time>& times,
                                            cv::data::NullableColumn<double>& values) {
    size_t row = 0;
    for (auto element : points) {
      od::value point;
      if (auto err = element.get(point)) return ParseFailure{syntaxError(err)};
      double value = 0, ts = 0;
      bool value_valid = false, ts_valid = false;
      od::json_type pt;
      if (auto e = point.type().get(pt)) return ParseFailure{syntaxError(e)};
      if (pt == od::json_type::array) {
        od::array pair;
        if (auto err = point.get_array().get(pair)) return ParseFailure{syntaxError(err)};
        size_t k = 0;
        for (auto item : pair) {
          od::value v;
          if (auto e = item.get(v)) return ParseFailure{syntaxError(e)};
          if (k == 0) {
            if (auto f = readFloat(v, value, value_valid, "data point value"))
              return annotate(*f, index, row);
          } else if (k == 1) {
            if (auto f = readFloat(v, ts, ts_valid, "data point timestamp"))
              return annotate(*f, index, row);
          } else if (auto f = checkValue(v, end_, 4)) {  // members past the second are ignored
            return annotate(*f, index, row);
          }
          ++k;
        }
      } else if (pt == od::json_type::null) {
        if (auto f = checkNull(point)) return annotate(*f, index, row);
      } else {
        return ParseFailure{
            fmt::format("series {}: datapoints[{}]: expected a [value, timestamp] list, found {}",
                        index, row, jsonTypeName(pt))};
      }
      ++row;
      addRow(value, value_valid, ts, ts_valid, times, values);
    }
    return std::nullopt;
  }

  static ParseFailure annotate(const ParseFailure& f, size_t index, size_t row) {
    return ParseFailure{fmt::format("series {}: datapoints[{}]: {}", index, row, f.text)};
  }

  std::string_view ref_id_;
  std::optional<cv::Error> point_error_;
  std::optional<cv::Error> limit_error_;
  size_t row_hint_ = 0;
  size_t cost_ = 0;
  size_t budget_;
  size_t body_size_;
  const char* end_;  // of the buffer the general reader's keys lie in
};

std::optional<ParseFailure> checkEnd(od::document& doc) {
  // Past the last structural character there is no location; anything else is trailing content.
  const char* rest = nullptr;
  if (doc.current_location().get(rest) == simdjson::SUCCESS)
    return ParseFailure{"invalid JSON: content after the top-level value"};
  return std::nullopt;
}

// Parser buffers grow to about five bytes per input byte. Small answers, the common case, reuse
// them across calls on a thread; after a large one they are freed, so an idle thread does not keep
// hundreds of megabytes.
constexpr size_t kKeptParserCapacity = 8 << 20;

// Ends a parse: a limit error or a point error leaves no frames.
void settle(RenderParse& result, SeriesParser& series) {
  if (series.LimitError()) {
    result.point_error = series.LimitError();
  } else {
    result.point_error = series.TakePointError();
  }
  if (result.point_error) result.frames.clear();
}

RenderParse parseWith(od::parser& parser, const std::string& body, std::string_view ref_id) {
  RenderParse result;
  simdjson::padded_string_view input(body.data(), body.size(), body.capacity());
  od::document doc;
  auto start = [&]() -> std::optional<ParseFailure> {
    if (auto err = parser.iterate(input).get(doc)) return ParseFailure{syntaxError(err)};
    return std::nullopt;
  };
  if (body.capacity() - body.size() < simdjson::SIMDJSON_PADDING)
    throw cv::ProgrammingError("render body without simdjson padding");

  // The list shape: what graphite-web answers. A body of null was answered before.
  std::optional<ParseFailure> list_failure = start();
  od::json_type top = od::json_type::null;
  if (!list_failure) {
    if (auto err = doc.type().get(top)) list_failure = ParseFailure{syntaxError(err)};
  }
  if (!list_failure && top != od::json_type::array) {
    list_failure =
        ParseFailure{top == od::json_type::null
                         ? syntaxError(simdjson::N_ATOM_ERROR)
                         : fmt::format("expected a list of series, found {}", jsonTypeName(top))};
  }
  if (!list_failure) {
    SeriesParser series(ref_id, body);
    od::value root;
    if (auto err = doc.get_value().get(root)) {
      list_failure = ParseFailure{syntaxError(err)};
    } else {
      list_failure = series.ParseList(root, result.frames);
    }
    if (!list_failure) list_failure = checkEnd(doc);
    if (!list_failure || series.LimitError()) {
      settle(result, series);
      return result;
    }
  }

  // The object shape of stores that send series metadata.
  result.tried_legacy = true;
  result.frames.clear();
  SeriesParser series(ref_id, body);
  const char* const end = body.data() + body.size();
  auto legacy = [&]() -> std::optional<ParseFailure> {
    if (auto failure = start()) return failure;
    od::json_type type;
    if (auto err = doc.type().get(type)) return ParseFailure{syntaxError(err)};
    if (type != od::json_type::object) {
      return ParseFailure{
          fmt::format("expected an object with series, found {} (as a list of series: {})",
                      jsonTypeName(type), list_failure->text)};
    }
    od::object obj;
    if (auto err = doc.get_object().get(obj)) return ParseFailure{syntaxError(err)};
    auto failure = forEachField(
        obj, end,
        [&](const std::string& key, od::value& member,
            od::json_type mt) -> std::optional<ParseFailure> {
          if (keyIs(key, "series")) {
            result.frames.clear();
            series.StartList();
            return series.ParseList(member, result.frames);
          }
          if (keyIs(key, "version") && mt != od::json_type::string && mt != od::json_type::null)
            return ParseFailure{
                fmt::format("version: expected a string, found {}", jsonTypeName(mt))};
          if (keyIs(key, "meta") && mt != od::json_type::object && mt != od::json_type::null)
            return ParseFailure{
                fmt::format("meta: expected an object, found {}", jsonTypeName(mt))};
          return checkValue(member, end, 1);
        });
    if (failure) return failure;
    return checkEnd(doc);
  }();
  if (series.LimitError()) {
    settle(result, series);
  } else if (legacy) {
    result.frames.clear();
    result.decode_error = cv::NewError(legacy->text);
  } else {
    settle(result, series);
  }
  return result;
}

}  // namespace

RenderParse ParseRenderBody(const std::string& body, std::string_view ref_id) {
  // Both readers load whole words past the last byte.
  if (body.capacity() - body.size() < simdjson::SIMDJSON_PADDING)
    throw cv::ProgrammingError("render body without simdjson padding");
  if (isNullDocument(body)) return {};
  {
    // graphite-web's answers take one pass of their own; anything unusual is read again in full.
    RenderParse fast;
    SeriesParser scanner(ref_id, body);
    if (scanner.ScanAll(body, fast.frames)) {
      settle(fast, scanner);
      return fast;
    }
  }
  return ParseRenderBodyGeneral(body, ref_id);
}

RenderParse ParseRenderBodyGeneral(const std::string& body, std::string_view ref_id) {
  if (isNullDocument(body)) return {};
  static thread_local od::parser parser;
  RenderParse result = parseWith(parser, body, ref_id);
  if (parser.capacity() > kKeptParserCapacity) parser = od::parser();
  return result;
}

// Where the early reading is in the body's text, in the steps of SeriesParser::ScanAll.
struct RenderBodyStream::State {
  enum class Stage { kOpen, kFirst, kNext, kSeries, kAfter, kTrailing, kGivenUp };

  // The scanner's frames keep the refId's text: it is this state's own copy.
  explicit State(std::string_view id) : ref_id(id), scanner(ref_id, std::string_view()) {}

  // A series object ends at one of its '}': each one is tried as the end, and a try that fails
  // is undone. Braces before the last one (a tags object, a target such as a.{b,c}) cost a short
  // try each. So that a body full of braces cannot make the series be read again and again, the
  // early reading gives up (and the whole body is read at the end) after this many tries within
  // one series, or once the failed tries have read more bytes than have arrived.
  static constexpr int kMaxTriesPerSeries = 16;

  const std::string ref_id;
  SeriesParser scanner;
  cv::data::Frames frames;
  Stage stage = Stage::kOpen;
  size_t pos = 0;           // next byte to look at, outside a series
  size_t series_start = 0;  // the '{' of the series being read
  size_t searched = 0;      // bytes of that series already searched for its end
  int tries = 0;
  size_t reread = 0;  // bytes read by failed tries, all series together

  void feed(const std::string& body) {
    const char* const base = body.data();
    const size_t size = body.size();
    scanner.SetBodySize(size);
    auto skipSpaceTo = [&]() {
      while (pos < size && isSpace(base[pos])) ++pos;
      return pos < size;
    };
    while (true) {
      switch (stage) {
        case Stage::kGivenUp:
          return;
        case Stage::kOpen:
          if (!skipSpaceTo()) return;
          if (base[pos] != '[') return giveUp();
          ++pos;
          stage = Stage::kFirst;
          break;
        case Stage::kFirst:
          if (!skipSpaceTo()) return;
          if (base[pos] == ']') {
            ++pos;
            stage = Stage::kTrailing;
            break;
          }
          stage = Stage::kNext;
          break;
        case Stage::kNext:
          if (!skipSpaceTo()) return;
          // Anything but an object (a null series, say) is for the general reader.
          if (base[pos] != '{') return giveUp();
          series_start = searched = pos;
          tries = 0;
          stage = Stage::kSeries;
          break;
        case Stage::kSeries: {
          const void* brace = std::memchr(base + searched, '}', size - searched);
          if (brace == nullptr) {
            searched = size;
            return;
          }
          const char* const stop = static_cast<const char*>(brace) + 1;
          searched = static_cast<size_t>(stop - base);
          SeriesParser::Mark mark = scanner.Save();
          const char* const end = scanner.ScanSeries(base + series_start, stop, frames);
          if (scanner.LimitError()) return giveUp();  // decided on the whole body
          if (end == stop) {
            pos = searched;
            stage = Stage::kAfter;
            break;
          }
          scanner.Restore(std::move(mark));
          reread += searched - series_start;
          if (++tries >= kMaxTriesPerSeries || reread > size) return giveUp();
          break;
        }
        case Stage::kAfter:
          if (!skipSpaceTo()) return;
          if (base[pos] == ',') {
            ++pos;
            stage = Stage::kNext;
          } else if (base[pos] == ']') {
            ++pos;
            stage = Stage::kTrailing;
          } else {
            return giveUp();
          }
          break;
        case Stage::kTrailing:
          if (skipSpaceTo()) return giveUp();
          return;
      }
    }
  }

  void giveUp() {
    stage = Stage::kGivenUp;
    frames.clear();
  }
};

RenderBodyStream::RenderBodyStream(std::string_view ref_id)
    : state_(std::make_unique<State>(ref_id)) {}
RenderBodyStream::~RenderBodyStream() = default;

void RenderBodyStream::Feed(const std::string& body) {
  if (body.capacity() - body.size() < simdjson::SIMDJSON_PADDING)
    throw cv::ProgrammingError("render body without simdjson padding");
  state_->feed(body);
}

RenderParse RenderBodyStream::Finish(const std::string& body) {
  Feed(body);
  State& s = *state_;
  if (s.stage != State::Stage::kTrailing) return ParseRenderBody(body, s.ref_id);
  // The whole body was read here, but against the cost bound of the bytes read at each step:
  // the bound of the whole body is at least as large, so the answer is within it too.
  RenderParse result;
  result.frames = std::move(s.frames);
  settle(result, s.scanner);
  s.giveUp();
  return result;
}

size_t RenderBodyStream::SeriesRead() const {
  return state_->stage == State::Stage::kGivenUp ? 0 : state_->frames.size();
}

}  // namespace graphite
