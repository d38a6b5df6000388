// The nullable float of Graphite's data points: a number and whether it is present. The render
// parser reads these straight into frame columns; this type serves the places that handle one
// value at a time (text forms, display, tests). A plain value; no locks.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace graphite {

struct Float {
  double Float64 = 0;
  bool Valid = false;

  static Float Of(double v) { return {v, true}; }
  static Float Null() { return {}; }

  // Empty text and "null" give a null; other text must be a float64.
  static cv::Result<Float> FromText(std::string_view text);
  // "null" when not valid, NaN or infinite; else the shortest round-trip decimal, never with an
  // exponent (1e21 is written with all 22 digits).
  std::string MarshalJSON() const;
  // Empty when not valid, else the JSON form.
  std::string MarshalText() const;
  std::string String() const;      // "null" or three decimals
  std::string FullString() const;  // "null" or six decimals
  bool IsZero() const { return !Valid; }
  bool operator==(const Float&) const = default;
};

// The shortest decimal text of v that reads back as v, in plain notation ("0.5", "3", "-0",
// "1000000000000000000000"). v must be finite.
std::string FormatPlainFloat(double v);
void AppendPlainFloat(std::string& out, double v);

}  // namespace graphite
