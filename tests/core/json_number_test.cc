#include "core/json_number.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string_view>

#include <gtest/gtest.h>

namespace cv::json {
namespace {

uint64_t bits(double d) { return std::bit_cast<uint64_t>(d); }

TEST(ReadNumber, GivesTheNearestDoubleAndSaturatesOutOfRange) {
  const double inf = std::numeric_limits<double>::infinity();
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
    double got = 42;
    ASSERT_TRUE(ReadNumber(text, got)) << text;
    EXPECT_EQ(bits(got), bits(want)) << text << " gave " << got;
  }
}

TEST(ReadNumber, RefusesWhatIsNotOneJsonNumber) {
  for (std::string_view text : {"", "-", "01", "1.", ".5", "+1", "1e", "1e+", "0x10", "inf", "NaN", "1 ",
                                " 1", "1.5.5", "--1", "1e5e5", "nul"}) {
    double got = 42;
    EXPECT_FALSE(ReadNumber(text, got)) << text;
    EXPECT_EQ(got, 42) << text;
  }
  EXPECT_EQ(NumberLength("12,"), 2u);
  EXPECT_EQ(NumberLength("-0.5e3]"), 6u);
  EXPECT_EQ(NumberLength("01"), 1u);
  EXPECT_EQ(NumberLength("1.x"), 0u);
}

}  // namespace
}  // namespace cv::json
