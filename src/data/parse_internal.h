// Number parsing shared by the data module's readers, with the host's (Go strconv) rules.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/error.h"

namespace cv::data::internal {

// Decimal or hexadecimal float with optional sign, "inf"/"infinity"/"nan" in any case.
// Errors: `strconv.ParseFloat: parsing "<text>": invalid syntax` / `value out of range`.
Result<double> ParseFloat64(std::string_view text);
// Integers with optional sign and a 0x, 0o or 0b prefix (or decimal); false on failure.
bool ParseInt64(std::string_view text, int64_t& out);
bool ParseUint64(std::string_view text, uint64_t& out);

}  // namespace cv::data::internal
