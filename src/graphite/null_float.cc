/*
 * Converts the nullable float to and from text. JSON and text output share AppendPlainFloat's
 * exponent-free layout, while the display forms print fixed decimals; Valid is checked before the
 * number is used.
 */
#include "graphite/null_float.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "core/strings.h"

namespace graphite {

void AppendPlainFloat(std::string& out, double v) {
  // The shortest digits come from the scientific form; they are then laid out without exponent,
  // padding with zeros, so large integers keep their shortest digits rather than the exact binary
  // expansion.
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(end - buf));
  const size_t e_pos = sci.find('e');
  std::string_view mantissa = sci.substr(0, e_pos);
  // atoi accepts the plus sign in "e+21", which std::from_chars would refuse.
  const int exponent = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
  if (!mantissa.empty() && mantissa[0] == '-') {
    out += '-';
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa)
    if (c != '.') digits += c;
  // 1234.5 arrives as 1.2345e+03, so digits 12345 and point 4 give 1234.5. 0.05 is 5e-02, so point
  // -1 puts one zero after "0.". 1e21 has point 22 and gets 21 padding zeros.
  const int point = 1 + exponent;  // digits before the decimal point
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(point));
    out += '.';
    out.append(digits, static_cast<size_t>(point));
  }
}

std::string FormatPlainFloat(double v) {
  std::string out;
  AppendPlainFloat(out, v);
  return out;
}

cv::Result<Float> Float::FromText(std::string_view text) {
  if (text.empty() || text == "null") return Float::Null();
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The end check refuses trailing text such as "1x". "inf" and "nan" do parse and become valid
  // values, which MarshalJSON writes as null.
  if (ec != std::errc() || end != text.data() + text.size())
    return cv::Unexpected(cv::NewError(fmt::format("parsing {}: invalid float", cv::Quote(text))));
  return Float::Of(v);
}

std::string Float::MarshalJSON() const {
  if (!Valid || !std::isfinite(Float64)) return "null";
  return FormatPlainFloat(Float64);
}

std::string Float::MarshalText() const {
  // A present NaN gives "null" and an absent value gives empty text; FromText reads both as null.
  return Valid ? MarshalJSON() : std::string();
}

std::string Float::String() const {
  return Valid ? fmt::format("{:.3f}", Float64) : std::string("null");
}

std::string Float::FullString() const {
  return Valid ? fmt::format("{:.6f}", Float64) : std::string("null");
}

}  // namespace graphite
