// Checked reading of JSON numbers. simdjson 3.0.1's on-demand get_double misreads some long
// mantissas (0. followed by 21 or more digits), and simdjson refuses numbers past the float64
// range that servers do write (Python's json writes infinity as 1e9999 when asked to), so readers
// of outside JSON take the number's text and convert it here. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace cv::json {

// The JSON number that spans all of `text` (no white space), as the nearest float64: magnitudes
// past the largest finite double give +-Inf, those too small for the smallest subnormal give +-0.
// False, with `out` untouched, when `text` is not exactly one number of JSON's grammar.
bool ReadNumber(std::string_view text, double& out);

// The nearest float64 to a text that already matched JSON's number grammar (a scanner that
// checked it on the way); the same rounding and range rules as ReadNumber.
double NumberValue(std::string_view checked);

// The nearest float64 to mantissa x 10^exponent (negated when `negative`), for a scanner that
// gathered a number's digits itself: at most 19 of them, so that mantissa holds them exactly.
// `text` is the number's whole text (JSON's grammar), read instead in the rare cases where the
// product alone does not settle the rounding, or is out of range.
double DecimalValue(uint64_t mantissa, int64_t exponent, bool negative, std::string_view text);

// The length of the number at the start of `text` (JSON's grammar, longest match), or 0 when no
// number starts there. What follows it (a second leading zero, a letter) is for the caller to
// judge.
size_t NumberLength(std::string_view text);

}  // namespace cv::json
