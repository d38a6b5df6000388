// Number parsing shared by the data module's readers, with the host's (Go strconv) rules.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace cv::data::internal {

// Decimal or hexadecimal float with optional sign, "inf"/"infinity"/"nan" in any case.
// Errors: `strconv.ParseFloat: parsing "<text>": invalid syntax` / `value out of range`.
Result<double> ParseFloat64(std::string_view text);
// Integers with optional sign and a 0x, 0o or 0b prefix (or decimal); false on failure.
bool ParseInt64(std::string_view text, int64_t& out);
bool ParseUint64(std::string_view text, uint64_t& out);

// "2006-01-02<sep>15:04:05" plus ".999999999" with trailing zeros cut (none when whole), UTC.
std::string FormatDateTime(std::chrono::sys_time<std::chrono::nanoseconds> t, char sep);

}  // namespace cv::data::internal
