#include "core/json_number.h"

#include <charconv>
#include <cmath>
#include <limits>

#include <fast_float/fast_float.h>

namespace cv::json {
namespace {

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// Whether the number of an out-of-range conversion is at least 1 in magnitude (it overflowed)
// rather than below it (it underflowed): the power of ten of its first non-zero digit decides.
bool magnitudeAtLeastOne(std::string_view text) {
  size_t i = text[0] == '-' ? 1 : 0;
  // The power of ten of the first non-zero digit, before the exponent is applied.
  long long lead = 0;
  bool found = false;
  const size_t whole_start = i;
  while (i < text.size() && isDigit(text[i])) ++i;
  for (size_t k = whole_start; k < i; ++k) {
    if (text[k] != '0') {
      lead = static_cast<long long>(i - k) - 1;
      found = true;
      break;
    }
  }
  if (i < text.size() && text[i] == '.') {
    ++i;
    const size_t fraction_start = i;
    while (i < text.size() && isDigit(text[i])) {
      if (!found && text[i] != '0') {
        lead = -static_cast<long long>(i - fraction_start) - 1;
        found = true;
      }
      ++i;
    }
  }
  if (!found) return false;  // zero never leaves the range
  long long exponent = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    const bool negative = text[i] == '-';
    if (text[i] == '+' || text[i] == '-') ++i;
    for (; i < text.size(); ++i) {
      // Saturates well past any double's range; a thousand-digit exponent stays bounded.
      if (exponent < 100000000) exponent = exponent * 10 + (text[i] - '0');
    }
    if (negative) exponent = -exponent;
  }
  return lead + exponent >= 0;
}

}  // namespace

size_t NumberLength(std::string_view text) {
  size_t i = 0;
  const size_t n = text.size();
  if (i < n && text[i] == '-') ++i;
  if (i >= n || !isDigit(text[i])) return 0;
  if (text[i] == '0') {
    ++i;
  } else {
    while (i < n && isDigit(text[i])) ++i;
  }
  if (i < n && text[i] == '.') {
    size_t j = i + 1;
    if (j >= n || !isDigit(text[j])) return 0;
    while (j < n && isDigit(text[j])) ++j;
    i = j;
  }
  if (i < n && (text[i] == 'e' || text[i] == 'E')) {
    size_t j = i + 1;
    if (j < n && (text[j] == '+' || text[j] == '-')) ++j;
    if (j >= n || !isDigit(text[j])) return 0;
    while (j < n && isDigit(text[j])) ++j;
    i = j;
  }
  return i;
}

double NumberValue(std::string_view checked) {
  double out = 0;
  const auto [end, ec] = std::from_chars(checked.data(), checked.data() + checked.size(), out);
  if (ec == std::errc()) return out;
  // from_chars leaves the value alone when it is out of range.
  const bool negative = checked[0] == '-';
  if (magnitudeAtLeastOne(checked)) {
    const double inf = std::numeric_limits<double>::infinity();
    return negative ? -inf : inf;
  }
  return negative ? -0.0 : 0.0;
}

double DecimalValue(uint64_t mantissa, int64_t exponent, bool negative, std::string_view text) {
  // The Eisel-Lemire step of fast_float (which std::from_chars also runs, after reading the text
  // once more): exact for all but a few products, which it reports as a negative power of two.
  using Binary = fast_float::binary_format<double>;
  if (exponent >= Binary::smallest_power_of_ten() && exponent <= Binary::largest_power_of_ten()) {
    const fast_float::adjusted_mantissa am = fast_float::compute_float<Binary>(exponent, mantissa);
    if (am.power2 >= 0) {
      double out = 0;
      fast_float::to_float(negative, am, out);
      return out;
    }
  }
  return NumberValue(text);
}

bool ReadNumber(std::string_view text, double& out) {
  if (text.empty() || NumberLength(text) != text.size()) return false;
  out = NumberValue(text);
  return true;
}

}  // namespace cv::json
