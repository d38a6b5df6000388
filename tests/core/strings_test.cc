#include "core/strings.h"

#include <cmath>
#include <limits>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace cv {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

TEST(CanonicalHeaderKey, UpperCasesWordStartsOfValidTokens) {
  // Only a hyphen starts a new word, so "x_y.z" gets a single capital, and the letters after the
  // first are lowered. One character that is not allowed in a token leaves the entire name as it
  // was.
  const std::pair<const char*, const char*> cases[] = {
      {"content-type", "Content-Type"},
      {"X-CORVANE-har-capture", "X-Corvane-Har-Capture"},
      {"-foo", "-Foo"},
      {"x_y.z", "X_y.z"},
      {"", ""},
      {"accept encoding", "accept encoding"},  // a space: left alone
      {"foo:bar", "foo:bar"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CanonicalHeaderKey(in), want) << in;
}

TEST(Quote, EscapesAsGo) {
  const std::pair<std::string, const char*> cases[] = {
      {"abc", R"("abc")"},
      {"a\"b\\", R"("a\"b\\")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"a\xff"
       "b\xc3",
       R"("a\xffb\xc3")"},  // invalid bytes one by one
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
      {"\xc2\x85\xc2\xa0\xe2\x80\x8b\xef\xbb\xbf", R"("\u0085\u00a0\u200b\ufeff")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
      {"\xee\x80\x80", R"("\ue000")"},  // private use
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Quote(in), want) << in;
}

TEST(FormatDuration, GoDurationText) {
  // Below a second a single unit is chosen, with a fraction if needed. From a second up, the
  // smaller units are written even when zero, as in "2m0s". The minimum is listed because its
  // magnitude, one more than the maximum, does not fit in int64_t.
  const std::pair<std::chrono::nanoseconds, const char*> cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1500ns, "1.5\xc2\xb5s"},
      {250us, "250\xc2\xb5s"},
      {1500us, "1.5ms"},
      {100ms + 1ns, "100.000001ms"},
      {1s, "1s"},
      {2min, "2m0s"},
      {1h, "1h0m0s"},
      {1h + 2min + 3500ms, "1h2m3.5s"},
      {-1500ms, "-1.5s"},
      {std::chrono::nanoseconds(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
      {std::chrono::nanoseconds(std::numeric_limits<int64_t>::max()), "2562047h47m16.854775807s"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(FormatDuration(in), want) << in.count();
}

TEST(FormatFloatG, ShortestWithGoExponentRule) {
  // The exponent form starts below 1e-4 and at 1e6, whatever the number of digits: 123456 is
  // plain, 1234567 is not. The exponent has at least two digits, unlike in the JSON form.
  const std::pair<double, const char*> cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {123.5, "123.5"},
      {0.0001, "0.0001"},
      {1e-5, "1e-05"},
      {123456, "123456"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(FormatFloatG(in), want) << want;
}

TEST(TextHelpers, SplitTrimCaseAndUtf8) {
  EXPECT_THAT(Split("a,b,,c", ","), ElementsAre("a", "b", "", "c"));
  // Splitting empty text gives one empty piece, not none. An empty separator, two lines down,
  // splits into characters and keeps the two bytes of an accented letter together.
  EXPECT_THAT(Split("", ","), ElementsAre(""));
  EXPECT_THAT(Split("a::b", "::"), ElementsAre("a", "b"));
  EXPECT_THAT(Split("a\xc3\xa9", ""), ElementsAre("a", "\xc3\xa9"));
  EXPECT_EQ(TrimSpace(" \t a b \r\n"), "a b");
  // Trimming knows Unicode spaces too, here U+00A0 in front and U+3000 behind.
  EXPECT_EQ(TrimSpace("\xc2\xa0x\xe3\x80\x80"), "x");
  EXPECT_EQ(TrimSpace("x\xa0"), "x\xa0");  // a stray continuation byte is not space
  EXPECT_EQ(TrimSpace("   "), "");
  // Case changes touch ASCII letters only, so the two bytes of the capital É come back unchanged.
  EXPECT_EQ(ToLower("AbC-\xc3\x89"), "abc-\xc3\x89");
  EXPECT_EQ(ToUpper("abc"), "ABC");
  EXPECT_TRUE(EqualFold("Content-Type", "content-TYPE"));
  EXPECT_FALSE(EqualFold("a", "ab"));
  EXPECT_TRUE(HasPrefix("render", "ren"));
  EXPECT_TRUE(HasSuffix("render", "der"));
  // The last good text is U+10FFFF, the highest code point; the fourth bad one below encodes the
  // number just after it.
  for (const char* good : {"", "abc", "caf\xc3\xa9", "\xf4\x8f\xbf\xbf"})
    EXPECT_TRUE(ValidUtf8(good)) << good;
  for (const char* bad : {"\xff", "\xc3", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xc0\xaf"})
    EXPECT_FALSE(ValidUtf8(bad)) << bad;
}

TEST(ToValidUtf8, ReplacesEachBadByteAndKeepsGoodText) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xf0\x9f\x98\x80"},
      {"\xfc"
       "berpr\xfc"
       "fen",
       "\uFFFD"
       "berpr\uFFFD"
       "fen"},                                 // Latin-1
      {"a\xe2\x82", "a\uFFFD\uFFFD"},          // cut sequence: byte by byte
      {"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},  // an encoded surrogate
      {"\xc0\xaf", "\uFFFD\uFFFD"},            // overlong
      {std::string("\0x", 2), std::string("\0x", 2)},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(ToValidUtf8(in), want) << Quote(in);
    std::string inplace = in;
    MakeValidUtf8(inplace);
    EXPECT_EQ(inplace, want) << Quote(in);
  }
}

TEST(CutText, KeepsWholeCharactersAndNotesTheSize) {
  EXPECT_EQ(CutText("abc", 3), "abc");
  EXPECT_EQ(CutText("abcd", 3), "abc... [cut, 4 bytes in all]");
  // Two bytes would end inside the accented letter, so the cut moves back to one. The size in the
  // note is that of the whole input, and the note itself does not count against the limit.
  EXPECT_EQ(CutText("a\xc3\xa9z", 2), "a... [cut, 4 bytes in all]");
  EXPECT_EQ(CutText("\xe2\x82\xac\xe2\x82\xac", 4), "\xe2\x82\xac... [cut, 6 bytes in all]");
}

TEST(ParseBool, ReadsTheFlagSpellingsOnly) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"})
    EXPECT_EQ(ParseBool(t), true) << t;
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"})
    EXPECT_EQ(ParseBool(f), false) << f;
  for (std::string_view bad : {"", "yes", "tRUE", "00", " true"})
    EXPECT_EQ(ParseBool(bad), std::nullopt) << bad;
}

}  // namespace
}  // namespace cv
