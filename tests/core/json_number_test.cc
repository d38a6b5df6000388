#include "core/json_number.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace cv::json {
namespace {

uint64_t bits(double d) {
  return std::bit_cast<uint64_t>(d);
}

TEST(ReadNumber, GivesTheNearestDoubleAndSaturatesOutOfRange) {
  const double inf = std::numeric_limits<double>::infinity();
  // Range is judged on the value, not on the written exponent: "0.000001e310" is a finite 1e304.
  // "2.4e-324" is less than half of the smallest double, so it rounds to zero.
  const std::pair<std::string_view, double> cases[] = {
      {"0", 0.0},
      {"-0", -0.0},
      {"0.12345678901234567890123456789", 0.12345678901234568},
      {"13.436424411240122", 13.436424411240122},
      {"123456789012345678901234567890", 1.2345678901234568e29},
      {"4.9e-324", 4.9e-324},
      {"1.7976931348623157e308", 1.7976931348623157e308},
      {"1e9999", inf},
      {"-1e9999", -inf},
      {"1.7976931348623159e308", inf},
      {"0.000001e310", 1e304},
      {"1000e-310", 1e-307},
      {"1e-400", 0.0},
      {"-1e-400", -0.0},
      {"2.4e-324", 0.0},
      {"0.0000001e-320", 0.0},
      {"0e99999999999999999999", 0.0},
      {"1e99999999999999999999", inf},
      {"10E+2", 1000},
  };
  for (const auto& [text, want] : cases) {
    // 42 is none of the expected values, so an output left unwritten would show; in the next test
    // it must stay.
    double got = 42;
    ASSERT_TRUE(ReadNumber(text, got)) << text;
    EXPECT_EQ(bits(got), bits(want)) << text << " gave " << got;
  }
}

TEST(ReadNumber, RefusesWhatIsNotOneJsonNumber) {
  for (std::string_view text : {"", "-", "01", "1.", ".5", "+1", "1e", "1e+", "0x10", "inf", "NaN",
                                "1 ", " 1", "1.5.5", "--1", "1e5e5", "nul"}) {
    double got = 42;
    EXPECT_FALSE(ReadNumber(text, got)) << text;
    EXPECT_EQ(got, 42) << text;
  }
  EXPECT_EQ(NumberLength("12,"), 2u);
  EXPECT_EQ(NumberLength("-0.5e3]"), 6u);
  EXPECT_EQ(NumberLength("01"), 1u);
  EXPECT_EQ(NumberLength("1.x"), 0u);
}

// A scanner's digits and power of ten give what the text gives, rounding ties and all.
TEST(DecimalValue, MatchesReadingTheText) {
  std::mt19937_64 rng(11);
  std::vector<std::pair<uint64_t, int64_t>> cases = {{9007199254740993u, 0},
                                                     {9007199254740995u, 0},
                                                     {13436424411240122u, -15},
                                                     {1u, -400},
                                                     {1u, 400},
                                                     {0u, -5},
                                                     {9999999999999999999u, -19},
                                                     {22250738585072011u, -324},
                                                     {17976931348623157u, 292}};
  for (int i = 0; i < 20000; ++i) {
    const int digits = 1 + static_cast<int>(rng() % 19);
    uint64_t m = rng() % 10;
    for (int k = 1; k < digits; ++k) m = m * 10 + rng() % 10;
    cases.emplace_back(m, static_cast<int64_t>(rng() % 60) - 45);
  }
  for (const auto& [mantissa, exponent] : cases) {
    for (bool negative : {false, true}) {
      const std::string text =
          (negative ? "-" : "") + std::to_string(mantissa) + "e" + std::to_string(exponent);
      double want = 0;
      ASSERT_TRUE(ReadNumber(text, want)) << text;
      EXPECT_EQ(bits(DecimalValue(mantissa, exponent, negative, text)), bits(want)) << text;
    }
  }
}

}  // namespace
}  // namespace cv::json
