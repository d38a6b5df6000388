// The one-pass reader of graphite-web's list form, which almost every answer takes, and the
// streamed parse that runs it while the body arrives. Anything it does not expect goes to the
// general reader (render_general.cc), so that it may refuse freely.
#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <simdjson.h>
#include <utility>
#include <vector>

#include "core/json_number.h"
#include "data/field.h"
#include "data/vector.h"
#include "graphite/render_parse.h"
#include "graphite/render_parse_internal.h"

namespace graphite {
namespace internal {
namespace {

using cv::data::Time;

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
  while (IsJsonSpace(*p)) ++p;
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

// A plain decimal -?d+(.d+)? at q of at most seven whole and six fraction digits that ends within
// the eight bytes from its first digit, read from one load; nullptr otherwise (then nothing is
// written).
[[gnu::always_inline]] inline const char* plainValue(const char* q, double& out) {
  static constexpr double kPowers[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7};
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
  out = negative ? -v : v;
  return q;
}

// The point text graphite-web writes, "[v, t]": v null or a number, t ten digits of whole seconds
// (or up to ten), one optional space after the comma. A short value (plainValue) and the
// timestamp are found from a few eight-byte loads at offsets known in advance, with branches
// only where the text keeps its shape from point to point, so reading one point need not wait
// for the digits of the one before; longer values (counters in the millions, full precision)
// take the digit loop. Anything else (and any doubt) returns nullptr and scanPoint reads the
// point instead. p is at the point's '['; the result follows its ']'.
[[gnu::always_inline]] inline const char* plainPoint(const char* p, PointText& pt) {
  const char* q = p + 1;
  if (isNull(q)) {
    pt.value = 0;
    pt.value_valid = false;
    q += 4;
  } else if (const char* after = plainValue(q, pt.value); after != nullptr) [[likely]] {
    pt.value_valid = true;
    q = after;
  } else {
    q = scanNumber(q, pt.value, pt.value_valid);
    if (q == nullptr) return nullptr;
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

const char* skipSpace(const char* p, const char* end) {
  while (p < end && IsJsonSpace(*p)) ++p;
  return p;
}

// The member of an object at p (or the spaces before it): its key into `key`; the position of
// its value, or nullptr when no key and colon stand there.
const char* memberValue(const char* p, const char* const end, std::string& key) {
  p = ReadJsonString(skipSpace(p, end), end, key);
  if (p == nullptr) return nullptr;
  p = skipSpace(p, end);
  if (p >= end || *p++ != ':') return nullptr;
  return skipSpace(p, end);
}

// graphite-web's list form, read in one pass over the text: what it does not recognise, it
// leaves to the general reader.
class SeriesScanner : public SeriesBuilder {
 public:
  SeriesScanner(std::string_view ref_id, std::string_view body)
      : SeriesBuilder(ref_id, body.size()) {}

  // The whole body in the common list shape; false when the general path must read it. Also true
  // when the answer costs too much: LimitError() then says so.
  bool ScanAll(std::string_view body, cv::data::Frames& out) {
    const char* const end = body.data() + body.size();
    const char* p = skipSpace(body.data(), end);
    if (p >= end || *p++ != '[') return false;
    p = skipSpace(p, end);
    if (p < end && *p == ']') return skipSpace(p + 1, end) == end;
    while (true) {
      p = ScanSeries(skipSpace(p, end), end, out);
      if (limit_error_) return true;
      if (p == nullptr) return false;
      p = skipSpace(p, end);
      if (p >= end) return false;
      if (*p == ']') return skipSpace(p + 1, end) == end;
      if (*p++ != ',') return false;
    }
  }

  // One series object in the common form between p and end: string keys; target a string or
  // null; tags an object of scalar values or null; datapoints a point list or null; other members
  // scalars. The position after it, or nullptr; a reader that goes on after a failure (the body
  // still arriving) restores the mark it took before.
  const char* ScanSeries(const char* p, const char* const end, cv::data::Frames& out) {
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
        p = memberValue(p, end, key);
        if (p == nullptr || p >= end) return nullptr;
        const bool null = end - p >= 4 && std::string_view(p, 4) == "null";
        if (KeyIs(key, "target")) {
          if (null) {
            p += 4;
          } else if ((p = ReadJsonString(p, end, text)) != nullptr) {
            target = text;
          } else {
            return nullptr;
          }
        } else if (KeyIs(key, "datapoints")) {
          times.Clear();
          values.Clear();
          point_error_ = error_before;  // only the last datapoints member counts
          p = null ? p + 4 : scanPointsAt(p, times, values);
        } else if (KeyIs(key, "tags")) {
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

 private:
  static const char* skipScalar(const char* p, const char* const end) {
    if (p < end && *p == '"') {
      std::string ignored;
      return ReadJsonString(p, end, ignored);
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
      p = memberValue(p, end, key);
      if (p == nullptr) return nullptr;
      PendingTag tag{key, std::nullopt};
      if (p < end && *p == '"') {
        std::string text;
        p = ReadJsonString(p, end, text);
        tag.text = std::move(text);
      } else if (p < end && (*p == '-' || (*p >= '0' && *p <= '9'))) {
        double d = 0;
        bool valid = false;
        p = scanNumber(p, d, valid);
        if (p != nullptr) tag.text = NumberTagText(d);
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
};

}  // namespace

bool SeriesBuilder::scanPoints(std::string_view text, cv::data::Column<Time>& times,
                               cv::data::NullableColumn<double>& values) {
  const char* end = text.data() + text.size();
  const char* p = scanPointsAt(skipSpace(text.data(), end), times, values);
  return p != nullptr && skipSpace(p, end) == end;
}

const char* SeriesBuilder::scanPointsAt(const char* p, cv::data::Column<Time>& times,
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
      if (!pt.seconds_ok) [[unlikely]] {
        // Handing rowSeconds, which the compiler cannot see into, a field of pt would keep
        // every point in memory rather than in registers.
        int64_t seconds = pt.seconds;
        rowSeconds(pt.ts, pt.ts_valid, seconds);
        pt.seconds = seconds;
      }
      // Rows after a point error are written too: the series is dropped anyway.
      if (rows == slots.capacity) [[unlikely]]
        slots = makeRoom(times, values, rows * 2);
      slots.time[rows] = Time(std::chrono::seconds(pt.seconds));
      slots.value[rows] = pt.value;
      slots.valid[rows] = pt.value_valid;
      ++rows;
    };
    // p is at a point's '['; graphite-web's points take the plain reader, others the general one.
    // Points of a series tend to keep their form: after the plain reader fails on one (spaces
    // inside the brackets, a timestamp with a fraction), the next points go straight to the
    // general one, and the plain reader is tried again now and then.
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

}  // namespace internal

using internal::IsJsonSpace;
using internal::SeriesScanner;

RenderParse ParseRenderBody(const std::string& body, std::string_view ref_id) {
  // Both readers load whole words past the last byte.
  if (body.capacity() - body.size() < simdjson::SIMDJSON_PADDING)
    throw cv::ProgrammingError("render body without simdjson padding");
  if (internal::IsNullDocument(body)) return {};
  {
    // graphite-web's answers take one pass of their own; anything unusual is read again in full.
    RenderParse fast;
    SeriesScanner scanner(ref_id, body);
    if (scanner.ScanAll(body, fast.frames)) {
      internal::Settle(fast, scanner);
      return fast;
    }
  }
  return ParseRenderBodyGeneral(body, ref_id);
}

// Where the early reading is in the body's text, in the steps of SeriesScanner::ScanAll.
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
  SeriesScanner scanner;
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
      while (pos < size && IsJsonSpace(base[pos])) ++pos;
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
          SeriesScanner::Mark mark = scanner.Save();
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
  internal::Settle(result, s.scanner);
  s.giveUp();
  return result;
}

size_t RenderBodyStream::SeriesRead() const {
  return state_->stage == State::Stage::kGivenUp ? 0 : state_->frames.size();
}

}  // namespace graphite
