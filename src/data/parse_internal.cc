/*
 * Parses numbers under Go's strconv rules and formats times, on top of std::from_chars. The number
 * parsers strip the sign themselves, hand over the bare digits and accept a result only when the
 * whole text was used. Float failures carry a message with the quoted input, while integer
 * failures are a plain false.
 */
#include "data/parse_internal.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "core/strings.h"

namespace cv::data::internal {
namespace {

Error floatError(std::string_view text, std::string_view why) {
  return NewError(fmt::format("strconv.ParseFloat: parsing {}: {}", Quote(text), why));
}

bool parseUnsignedDigits(std::string_view s, uint64_t& out) {
  int base = 10;
  // from_chars knows no prefixes, so they are cut here. A bare "0x" is too short to match, is read
  // as decimal and fails at the x.
  if (s.size() > 2 && s[0] == '0') {
    const char p = char(s[1] | 0x20);
    if (p == 'x') base = 16;
    if (p == 'o') base = 8;
    if (p == 'b') base = 2;
    if (base != 10) s.remove_prefix(2);
  }
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out, base);
  return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

Result<double> ParseFloat64(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (EqualFold(s, "inf") || EqualFold(s, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  // Only an unsigned nan is accepted: "+nan" has four characters and falls through to the syntax
  // error.
  if (EqualFold(s, "nan") && text.size() == 3) return std::numeric_limits<double>::quiet_NaN();
  // Stops a second sign, as in "+-1", which from_chars would otherwise accept.
  if (s.empty() || !(std::isdigit(static_cast<unsigned char>(s[0])) || s[0] == '.')) {
    return Unexpected(floatError(text, "invalid syntax"));
  }
  double v = 0;
  if (s.size() > 2 && s[0] == '0' && (s[1] | 0x20) == 'x') {
    // Hexadecimal floats need a 'p' exponent in Go; strtod accepts the same text.
    if (s.find_first_of("pP") == std::string_view::npos)
      return Unexpected(floatError(text, "invalid syntax"));
    // strtod needs a terminating NUL, which a string_view does not promise.
    std::string copy(s);
    char* end = nullptr;
    // strtod sets errno on failure but does not clear it on success, so a stale ERANGE must be
    // removed first.
    errno = 0;
    v = std::strtod(copy.c_str(), &end);
    if (end != copy.c_str() + copy.size()) return Unexpected(floatError(text, "invalid syntax"));
    // ERANGE can also mean underflow; only an infinite result is an overflow.
    if (errno == ERANGE && std::isinf(v)) return Unexpected(floatError(text, "value out of range"));
  } else {
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // Syntax is judged before range, so "1e999x" is a syntax error.
    if (end != s.data() + s.size() || ec == std::errc::invalid_argument) {
      return Unexpected(floatError(text, "invalid syntax"));
    }
    if (ec == std::errc::result_out_of_range) {
      // from_chars also reports underflow to zero as out of range; Go rounds that to 0.
      const char* e =
          std::find_if(s.data(), s.data() + s.size(), [](char c) { return (c | 0x20) == 'e'; });
      // A negative exponent marks underflow: "1e-400" gives 0, while "1e400" is an error.
      const bool tiny = e != s.data() + s.size() && e + 1 < s.data() + s.size() && e[1] == '-';
      if (!tiny) return Unexpected(floatError(text, "value out of range"));
      v = 0;
    }
  }
  return negative ? -v : v;
}

bool ParseUint64(std::string_view text, uint64_t& out) {
  // A minus sign is left in place and makes the unsigned parse fail.
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  return parseUnsignedDigits(text, out);
}

bool ParseInt64(std::string_view text, int64_t& out) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  uint64_t u = 0;
  if (!parseUnsignedDigits(text, u)) return false;
  if (negative) {
    // The negative range reaches one further: 9223372036854775808 is allowed here, and the
    // unsigned subtraction below maps it to the int64 minimum.
    if (u > uint64_t(std::numeric_limits<int64_t>::max()) + 1) return false;
    out = int64_t(0 - u);
  } else {
    if (u > uint64_t(std::numeric_limits<int64_t>::max())) return false;
    out = int64_t(u);
  }
  return true;
}

std::string FormatDateTime(std::chrono::sys_time<std::chrono::nanoseconds> t, char sep) {
  using namespace std::chrono;
  // floor, unlike a truncating cast, keeps the time of day non-negative before 1970: one
  // nanosecond before the epoch is 23:59:59.999999999 on 1969-12-31.
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss hms{t - day};
  std::string out = fmt::format("{:04}-{:02}-{:02}{}{:02}:{:02}:{:02}", int(ymd.year()),
                                unsigned(ymd.month()), unsigned(ymd.day()), sep,
                                hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  if (auto ns = hms.subseconds().count(); ns != 0) {
    // Padding to nine digits keeps leading zeros: 5000000 gives "005000000", cut to "005". The
    // nonzero test above guarantees that the trimming stops at a digit.
    std::string frac = fmt::format("{:09}", ns);
    while (frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  return out;
}

}  // namespace cv::data::internal
