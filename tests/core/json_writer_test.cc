#include "core/json_writer.h"

#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace cv::json {
namespace {

TEST(JsonNumbers, ShortestFormsWithExponentOutsideTheMiddleRange) {
  // Plain digits are used from 1e-6 up to but not including 1e21, and an exponent outside that.
  // 0.000001 stays plain while 1e-7 does not; the exponent has a sign when positive and no padding
  // zero.
  const std::pair<double, const char*> doubles[] = {
      {0, "0"},
      {-0.0, "-0"},
      {0.1, "0.1"},
      {123456789.125, "123456789.125"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {-2.5e-8, "-2.5e-8"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
  };
  for (const auto& [v, want] : doubles) {
    std::string out;
    AppendDouble(out, v);
    EXPECT_EQ(out, want) << v;
  }
  // Floats need their own shortest form: 0.1f widened to double would print as
  // 0.10000000149011612.
  const std::pair<float, const char*> floats[] = {
      {0.1f, "0.1"},
      {16777216.0f, "16777216"},
      {1e21f, "1e+21"},
      {1e-7f, "1e-7"},
      {std::numeric_limits<float>::max(), "3.4028235e+38"},
  };
  for (const auto& [v, want] : floats) {
    std::string out;
    AppendFloat(out, v);
    EXPECT_EQ(out, want) << v;
  }
}

TEST(JsonStrings, EscapesAsTheHostEncoder) {
  struct Case {
    // A std::string, not a pointer, because one input contains a zero byte and needs its length
    // given.
    std::string in;
    bool html;
    const char* want;
  };
  const Case cases[] = {
      {"plain", false, R"("plain")"},
      {"a\"b\\c", false, R"("a\"b\\c")"},
      {"\n\r\t", false, R"("\n\r\t")"},
      {std::string("\x00\x01\x08\x0c\x1f", 5), false, R"("\u0000\u0001\u0008\u000c\u001f")"},
      {"\x7f", false, "\"\x7f\""},
      {"<a&b>", false, R"("<a&b>")"},
      {"<a&b>", true, R"("\u003ca\u0026b\u003e")"},
      {"x\xe2\x80\xa8y\xe2\x80\xa9", false, R"("x\u2028y\u2029")"},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", false, "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
      {"a\xff"
       "b",
       false, R"("a\ufffdb")"},
      {"\xed\xa0\x80", false, R"("\ufffd\ufffd\ufffd")"},  // a surrogate is not UTF-8
      {"\xe2\x82", false, R"("\ufffd\ufffd")"},            // truncated sequence
      {"\xc0\xaf", false, R"("\ufffd\ufffd")"},            // overlong '/'
  };
  for (const Case& c : cases) {
    std::string out;
    AppendQuoted(out, c.in, c.html);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

// The frame encodings keep a name's bytes: only what JSON cannot hold as it is gets escaped.
TEST(JsonStrings, QuotedBytesEscapeOnlyWhatJsonRequires) {
  const std::pair<std::string, std::string> cases[] = {
      {"a\"b\\c", R"("a\"b\\c")"},
      {std::string("\n\r\t\x00\x1f", 5), R"("\n\r\t\u0000\u001f")"},
      {"<a&b>\x7f", "\"<a&b>\x7f\""},
      {"caf\xe9 \xe2\x80\xa8", "\"caf\xe9 \xe2\x80\xa8\""},  // not UTF-8, and U+2028: as they are
  };
  for (const auto& [in, want] : cases) {
    std::string out;
    AppendQuotedBytes(out, in);
    EXPECT_EQ(out, want) << in;
  }
}

TEST(JsonWriter, PlacesCommasAndNullsNonFinite) {
  // Starts with text to show that the writer appends and takes no comma from what was there before
  // it.
  std::string out = "prefix:";
  // The option reaches keys as well as string values, so "<k>" is escaped too. Raw text goes in
  // exactly as passed.
  Writer w(out, {.escape_html = true});
  w.BeginObject()
      .Key("a")
      .Int(-1)
      .Key("b")
      .BeginArray()
      .Uint(18446744073709551615u)
      .Double(1.5)
      .Float(0.25f)
      .EndArray()
      .Key("c")
      .BeginObject()
      .EndObject()
      .Key("d")
      .BeginArray()
      .EndArray()
      .Key("<k>")
      .String("&")
      .Key("e")
      .Double(std::numeric_limits<double>::quiet_NaN())
      .Key("f")
      .Double(-std::numeric_limits<double>::infinity())
      .Key("g")
      .Bool(true)
      .Key("h")
      .Null()
      .Key("i")
      .Raw(R"({"x":[1,2]})")
      .Key("j")
      .BeginArray()
      .BeginObject()
      .EndObject()
      .BeginObject()
      .Key("y")
      .Bool(false)
      .EndObject()
      .EndArray()
      .EndObject();
  // A comma has to follow a closed container, even an empty one, but never an opening bracket. NaN
  // and infinity become null because JSON has no form for them, and the largest 64-bit integer
  // keeps all its digits.
  EXPECT_EQ(out, R"(prefix:{"a":-1,"b":[18446744073709551615,1.5,0.25],"c":{},"d":[],)"
                 R"("\u003ck\u003e":"\u0026","e":null,"f":null,"g":true,"h":null,"i":{"x":[1,2]},)"
                 R"("j":[{},{"y":false}]})");
}

}  // namespace
}  // namespace cv::json
