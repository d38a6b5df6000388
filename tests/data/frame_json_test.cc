/*
 * Pins down the JSON text of data frames and the reader that turns it back into typed columns.
 * Writer tests put cells into a frame and compare exact text; reader tests parse text into a fresh
 * frame and compare cells, types or error messages; round trips join the two. The schema has to
 * come before the data, because it gives the types by which the columns are read. What plain JSON
 * values cannot hold travels beside them: entities list NaN and infinities by row, and nanos hold
 * the part of a time below a millisecond.
 */
#include "data/frame_json.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace cv::data {
namespace {

using namespace std::chrono_literals;
using ::testing::AllOf;
using ::testing::HasSubstr;
// A double, unlike the INFINITY macro, so a Cell made from it matches cells of double columns.
constexpr double kInf = std::numeric_limits<double>::infinity();

// The parameter is in nanoseconds, so coarser literals such as 5ms convert on the way in without
// loss.
Time epochPlus(std::chrono::nanoseconds d) {
  return Time(d);
}

// Two rows with a plain time column and a nullable, labelled number column. Tests damage their own
// copies of it to provoke failures.
Frame seriesFrame() {
  Frame f;
  f.ref_id = "A";
  const Time t0 = epochPlus(1577836800s);
  f.fields.push_back(NewField("time", std::nullopt, std::vector<Time>{t0, t0 + 1s}));
  f.fields.push_back(
      NewField("value", Labels{{"a", "b"}}, std::vector<std::optional<double>>{1.5, std::nullopt}));
  return f;
}

TEST(FrameJSON, WritesSchemaAndData) {
  EXPECT_EQ(
      MarshalJSON(seriesFrame()).value(),
      R"({"schema":{"refId":"A","fields":[{"name":"time","type":"time","typeInfo":{"frame":"time.Time"}},)"
      R"({"name":"value","type":"number","typeInfo":{"frame":"float64","nullable":true},"labels":{"a":"b"}}]},)"
      R"("data":{"values":[[1577836800000,1577836801000],[1.5,null]]}})");
  Frame f = seriesFrame();
  EXPECT_EQ(FrameToJSON(f, FrameInclude::DataOnly).value(),
            R"({"data":{"values":[[1577836800000,1577836801000],[1.5,null]]}})");
  EXPECT_THAT(FrameToJSON(f, FrameInclude::SchemaOnly).value(),
              ::testing::StartsWith(R"({"schema":{"refId":"A",)"));
  EXPECT_THAT(FrameToJSON(f, FrameInclude::SchemaOnly).value(), Not(HasSubstr("data")));
  // With neither flag set the writer still gives a valid, empty object.
  EXPECT_EQ(FrameToJSON(f, FrameInclude(0)).value(), "{}");
  // A null pointer keeps its place in the list as null, while an empty frame still gets both
  // schema and data.
  Frames two{std::make_shared<Frame>(f), nullptr, std::make_shared<Frame>()};
  EXPECT_EQ(
      MarshalJSON(two).value(),
      "[" + MarshalJSON(f).value() + R"(,null,{"schema":{"fields":[]},"data":{"values":[]}}])");
}

TEST(FrameJSON, CellForms) {
  struct Case {
    Field field;
    std::string_view values;
  };
  // Plain digits are used from 1e-6 up to, but not including, 1e21; outside that range the
  // exponent form takes over, with at least two exponent digits. A float keeps 24 significant
  // bits, so 16777217 is already 16777216 before it is written. Raw messages that are empty,
  // broken or hold two values become null, which keeps the array readable. A time of -1 ns rounds
  // down to -1 ms, not to zero.
  Case cases[] = {
      {NewField("", std::nullopt,
                std::vector<double>{0, 1e-6, 1e-7, 1.5e21, 123456789, -0.5, 1e20}),
       "[0,0.000001,1e-07,1.5e+21,123456789,-0.5,100000000000000000000]"},
      // Shortest digits, not the exact binary value (123456789012345667584, 18446744073709551616).
      {NewField("", std::nullopt,
                std::vector<double>{1.2345678901234567e20, -18446744073709551616.0,
                                    std::nextafter(1e21, 0)}),
       "[123456789012345670000,-18446744073709552000,999999999999999900000]"},
      {NewField("", std::nullopt,
                std::vector<float>{0.1f, 3.4e38f, 1.2345678e10f, 16777217.0f, 3e20f}),
       "[0.1,3.4e+38,12345678000,16777216,300000000000000000000]"},
      {NewField("", std::nullopt, std::vector<int64_t>{INT64_MIN, INT64_MAX}),
       "[-9223372036854775808,9223372036854775807]"},
      {NewField("", std::nullopt, std::vector<uint64_t>{UINT64_MAX}), "[18446744073709551615]"},
      {NewField("", std::nullopt, std::vector<std::optional<bool>>{true, std::nullopt, false}),
       "[true,null,false]"},
      {NewField("", std::nullopt, std::vector<std::string>{"<b>", "a\"\\\n\x01"}),
       R"(["\u003cb\u003e","a\"\\\n\u0001"])"},
      {NewField("", std::nullopt,
                std::vector<RawMessage>{{R"({"a":[1]})"}, {"{bad"}, {""}, {"1 2"}}),
       R"([{"a":[1]},null,null,null])"},
      {NewField("", std::nullopt, std::vector<EnumItemIndex>{{0}, {65535}}), "[0,65535]"},
      {NewField("", std::nullopt, std::vector<Time>{epochPlus(-1ns)}), "[-1]"},  // floor
  };
  for (auto& c : cases) {
    // Each field gets a frame of its own, because columns of different lengths cannot share one.
    Frame f;
    f.fields.push_back(std::move(c.field));
    const std::string json = FrameToJSON(f, FrameInclude::DataOnly).value();
    EXPECT_THAT(json, HasSubstr(std::string(c.values))) << json;
  }
  Frame named;
  named.fields.push_back(NewField("<b>", std::nullopt, std::vector<int8_t>{}));
  EXPECT_THAT(MarshalJSON(named).value(), HasSubstr(R"("name":"<b>")"));
}

// The writer's decimal fast path must give exactly the shortest round-trip digits.
TEST(FrameJSON, FloatCellsMatchShortestFormatting) {
  // Hand-picked values: sums with long digit strings, such as 0.1 + 0.2 giving
  // 0.30000000000000004, the smallest subnormal, both zeros, and numbers with many digits on each
  // side of the point.
  std::vector<double> values = {0.1 + 0.2,
                                123.456,
                                -0.001,
                                1e-6,
                                9007199254740993.0,
                                0.3,
                                5e-324,
                                1e15,
                                1125899906842623.5,
                                -999999.999999,
                                1.0 / 3,
                                0.0,
                                -0.0,
                                1e21,
                                1e-7,
                                99999999.5,
                                12345678.12345678,
                                0.00000123,
                                10000000.00000001};
  // Around the edges of the plain form and of the scales where the decimal path gives up.
  const double two_pow_50 = 1125899906842624.0;
  for (double edge : {1e-6, 1e15, 1e21, two_pow_50 / 1e8, two_pow_50 / 1e5, 1e8, 1e16}) {
    // The nearest doubles below and above each edge catch a comparison that is off by one step.
    for (double v : {std::nextafter(edge, 0.0), edge, std::nextafter(edge, 2 * edge)}) {
      values.push_back(v);
      values.push_back(-v);
    }
  }
  // Every count of whole and fraction digits.
  for (int whole = 0; whole <= 15; ++whole) {
    for (int decimals = 0; decimals <= 9; ++decimals) {
      // For whole = 3 and decimals = 2 this gives 1007 / 100 = 10.07, a short decimal; the line
      // after it gives about -3.33, which needs the full run of digits.
      values.push_back((std::pow(10.0, whole) + 7) / std::pow(10.0, decimals));
      values.push_back(-std::pow(10.0, whole) / 3 / std::pow(10.0, decimals));
    }
  }
  // A fixed seed keeps the sequence the same in each run, so a failure can be repeated. The
  // unsigned multiplication wraps by definition.
  uint64_t seed = 12345;
  for (int i = 0; i < 20000; ++i) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    const double pow10[] = {1, 10, 100, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9};
    // The shift leaves 44 bits, and subtracting 2^43 centres them on zero; dividing by a power of
    // ten up to 1e9 then gives decimals with at most nine fraction digits before rounding.
    values.push_back(double(int64_t(seed >> 20) - (int64_t(1) << 43)) / pow10[(seed >> 8) % 10]);
    // Reading the seed as raw bits reaches exponents of any size, but can also produce NaN or
    // infinity.
    values.push_back(std::bit_cast<double>(seed) * (i % 2 ? 1 : -1));
  }
  // Values that are not finite would be written as null and add an entities member, which would
  // break both the suffix check and the cell comparison below.
  std::erase_if(values, [](double v) { return !std::isfinite(v); });
  Frame f;
  f.fields.push_back(NewField("", std::nullopt, values));
  const std::string json = FrameToJSON(f, FrameInclude::DataOnly).value();
  const std::string_view prefix = R"({"data":{"values":[[)";
  ASSERT_TRUE(json.starts_with(prefix) && json.ends_with("]]}}"));
  std::string_view cells(json);
  // The 4 is the length of the closing "]]}}", so only the cells and their commas remain.
  cells = cells.substr(prefix.size(), cells.size() - prefix.size() - 4);
  for (double v : values) {
    // The last cell has no comma: find then gives npos and substr takes the rest. The min below
    // stops remove_prefix from going past the end, which would be undefined.
    const std::string_view got = cells.substr(0, cells.find(','));
    cells.remove_prefix(std::min(cells.size(), got.size() + 1));
    const double abs = std::fabs(v);
    // Zero is below 1e-6 but stays in plain form, so it has to be excluded; negative zero is
    // expected as "-0".
    const bool exponent = abs != 0 && (abs < 1e-6 || abs >= 1e21);
    char buf[64];
    // Shortest scientific digits, for example 1.23456e+02 for 123.456. They label failures and
    // serve as the digit reference for large numbers.
    const std::string_view sci(
        buf, std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific).ptr - buf);
    if (exponent || abs < 9007199254740992.0) {
      // Below 2^53 to_chars' fixed form has the shortest digits.
      char fixed[400];
      const std::string_view want(
          fixed, std::to_chars(fixed, fixed + sizeof fixed, v,
                               exponent ? std::chars_format::scientific : std::chars_format::fixed)
                         .ptr -
                     fixed);
      ASSERT_EQ(got, want) << sci;
      continue;
    }
    // Larger whole numbers: plain digits that read back, as many significant ones as the
    // shortest scientific form has.
    ASSERT_EQ(std::string(got).find_first_of(".e"), std::string::npos) << got;
    // Padding with zeros may change the exact whole number, but parsing has to land on the same
    // double again.
    ASSERT_EQ(std::strtod(std::string(got).c_str(), nullptr), v) << got;
    // The comparison with '-' gives 0 or 1, which skips the sign. Trailing zeros are only padding:
    // 123456789012345670000 is reduced to 12345678901234567.
    std::string significant(got.substr(got[0] == '-'));
    while (significant.size() > 1 && significant.back() == '0') significant.pop_back();
    // The same digits from the scientific form: cut the sign and everything from the 'e', then
    // drop the point, so 1.2345678901234567e+20 also gives 12345678901234567.
    std::string shortest(sci.substr(sci[0] == '-', sci.find('e') - (sci[0] == '-')));
    std::erase(shortest, '.');
    while (shortest.size() > 1 && shortest.back() == '0') shortest.pop_back();
    ASSERT_EQ(significant, shortest) << got;
  }
  // Nothing may be left over, or the writer produced more cells than there were values.
  EXPECT_TRUE(cells.empty());
}

// Integers at every change of digit count, and times at their extremes and sub-millisecond parts.
TEST(FrameJSON, IntegerAndTimeCells) {
  // INT64_MIN has to be listed, since the loop only negates positive values and its magnitude does
  // not fit in int64_t.
  std::vector<int64_t> ints = {0, INT64_MIN, INT64_MAX, INT64_MIN + 1};
  std::vector<uint64_t> uints = {0, UINT64_MAX};
  // Stopping at UINT64_MAX / 10 keeps 10 * p from overflowing. For p = 100 the candidates are 99,
  // 100, 101 and 999, which covers both ends of the three-digit range.
  for (uint64_t p = 1; p <= UINT64_MAX / 10; p *= 10) {
    for (uint64_t u : {p - 1, p, p + 1, 10 * p - 1}) {
      uints.push_back(u);
      // The largest candidates, such as 10^19 - 1, fit only the unsigned column.
      if (u <= uint64_t(INT64_MAX)) {
        ints.push_back(int64_t(u));
        ints.push_back(-int64_t(u));
      }
    }
  }
  auto joined = [](const auto& list) {
    std::string s = "[";
    for (auto v : list) {
      // The longest value, INT64_MIN, takes 20 characters. to_chars adds no terminator, so the
      // returned end pointer sets the length.
      char buf[24];
      s.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
      s += ',';
    }
    // Turns the last comma into the closing bracket; an empty list would lose its opening bracket
    // instead, so callers pass at least one value.
    s.back() = ']';
    return s;
  };
  auto cells = [](Field field) {
    Frame f;
    f.fields.push_back(std::move(field));
    return FrameToJSON(f, FrameInclude::DataOnly).value();
  };
  auto values = [](std::string_view column) {
    return R"({"data":{"values":[)" + std::string(column) + "]}}";
  };
  EXPECT_EQ(cells(NewField("", std::nullopt, ints)), values(joined(ints)));
  EXPECT_EQ(cells(NewField("", std::nullopt, uints)), values(joined(uints)));
  EXPECT_EQ(cells(NewField("", std::nullopt, std::vector<int8_t>{INT8_MIN, -1, 0, 9, 10, 127})),
            values("[-128,-1,0,9,10,127]"));
  EXPECT_EQ(cells(NewField("", std::nullopt, std::vector<uint16_t>{0, 9, 10, 99, 100, UINT16_MAX})),
            values("[0,9,10,99,100,65535]"));
  const std::vector<std::optional<int32_t>> int32s = {INT32_MIN, std::nullopt, INT32_MAX};
  EXPECT_EQ(cells(NewField("", std::nullopt, int32s)), values("[-2147483648,null,2147483647]"));

  // Milliseconds round toward negative infinity, which leaves a remainder from 0 to 999999 ns.
  // Time::min() is -9223372036854775808 ns: that gives -9223372036855 ms with 224192 ns left to
  // add back.
  const std::pair<Time, std::string_view> times[] = {
      {Time::max(), "9223372036854"},
      {Time::min(), "-9223372036855"},
      {epochPlus(0ns), "0"},
      {epochPlus(999999ns), "0"},
      {epochPlus(-1ms), "-1"},
      {epochPlus(99999999ms), "99999999"},
      {epochPlus(100000000ms), "100000000"},
      {epochPlus(-100000000ms - 1ns), "-100000001"},
      {epochPlus(1700000000123ms), "1700000000123"},
  };
  std::vector<Time> column;
  std::string want = R"({"data":{"values":[[)";
  for (const auto& [t, text] : times) {
    column.push_back(t);
    want += std::string(text) + ",";
  }
  want.back() = ']';
  // Once one row has a remainder, the column lists one for each row, zeros included, so position
  // alone ties it to its value.
  want += R"(],"nanos":[[775807,224192,0,999999,0,0,0,999999,0]]}})";
  EXPECT_EQ(cells(NewField("", std::nullopt, column)), want);
}

TEST(FrameJSON, EntitiesAndNanosRoundTrip) {
  Frame f;
  f.fields.push_back(
      NewField("t", std::nullopt, std::vector<Time>{epochPlus(1ms + 500ns), epochPlus(-1ns)}));
  // NaN, infinities and missing values are all null in the values array. Only the first two are
  // listed in entities by row, which is how the reader tells them from the real null in column
  // "w".
  f.fields.push_back(NewField("v", std::nullopt, std::vector<double>{NAN, kInf}));
  f.fields.push_back(
      NewField("w", std::nullopt, std::vector<std::optional<float>>{-INFINITY, std::nullopt}));
  const std::string json = MarshalJSON(f).value();
  EXPECT_THAT(json, HasSubstr(R"("values":[[1,-1],[null,null],[null,null]],)"
                              R"("entities":[null,{"NaN":[0],"Inf":[1]},{"NegInf":[0]}],)"
                              R"("nanos":[[500,999999],null,null]})"));
  Frame back;
  ASSERT_TRUE(UnmarshalJSON(json, back).has_value());
  EXPECT_EQ(back.At(0, 0), Cell(epochPlus(1ms + 500ns)));
  EXPECT_EQ(back.At(0, 1), Cell(epochPlus(-1ns)));
  EXPECT_TRUE(std::isnan(std::get<double>(*back.At(1, 0))));
  EXPECT_EQ(back.At(1, 1), Cell(kInf));
  // Here the float macro is wanted, because "w" is a float column and its cells hold floats.
  EXPECT_EQ(back.At(2, 0), Cell(-INFINITY));
  EXPECT_EQ(back.At(2, 1), std::nullopt);
  // Writing the result again compares the whole document, including schema details the cell checks
  // do not touch.
  EXPECT_EQ(MarshalJSON(back).value(), json);

  // nanos before values are kept and applied once the values are there.
  Frame early;
  ASSERT_TRUE(UnmarshalJSON(R"({"schema":{"fields":[{"typeInfo":{"frame":"time.Time"}}]},)"
                            R"("data":{"nanos":[[7]],"values":[[5]]}})",
                            early)
                  .has_value());
  EXPECT_EQ(early.At(0, 0), Cell(epochPlus(5ms + 7ns)));
}

TEST(FrameJSON, ReadsEveryTypeBack) {
  Frame f("all");
  f.ref_id = "R";
  f.meta = FrameMeta{.type = "timeseries-multi", .executed_query_string = "q"};
  f.fields.push_back(NewField("i8", std::nullopt, std::vector<int8_t>{-128, 127}));
  // An empty label set is not the same as none: it has to come back as an empty set, as checked at
  // the end.
  f.fields.push_back(
      NewField("u16", Labels{}, std::vector<std::optional<uint16_t>>{std::nullopt, 65535}));
  f.fields.push_back(NewField("i64", std::nullopt, std::vector<int64_t>{INT64_MIN, 1}));
  f.fields.push_back(NewField("u64", std::nullopt, std::vector<uint64_t>{UINT64_MAX, 0}));
  f.fields.push_back(NewField("f32", std::nullopt, std::vector<float>{0.1f, -2}));
  // The '<' is escaped on writing, so this cell also tests that the reader undoes the escape.
  f.fields.push_back(
      NewField("s", std::nullopt, std::vector<std::optional<std::string>>{"x<y", std::nullopt}));
  f.fields.push_back(NewField("b", std::nullopt, std::vector<bool>{true, false}));
  f.fields.push_back(
      NewField("j", std::nullopt,
               std::vector<std::optional<RawMessage>>{RawMessage{"[1,{}]"}, std::nullopt}));
  f.fields.push_back(NewField("e", std::nullopt, std::vector<EnumItemIndex>{{3}, {0}}));
  f.fields.push_back(
      NewField("t", std::nullopt, std::vector<std::optional<Time>>{std::nullopt, epochPlus(2ms)}));
  f.fields[1].config = FieldConfig{.unit = "ms"};
  const std::string json = MarshalJSON(f).value();
  Frame back;
  ASSERT_TRUE(UnmarshalJSON(json, back).has_value()) << json;
  EXPECT_EQ(MarshalJSON(back).value(), json);
  ASSERT_EQ(back.fields.size(), f.fields.size());
  // Equal JSON alone could hide a wrong column type, as an int8 and an int64 cell are spelled
  // alike, so types and cells are compared too.
  for (size_t i = 0; i < f.fields.size(); ++i) {
    EXPECT_EQ(back.fields[i].Type(), f.fields[i].Type()) << i;
    EXPECT_EQ(back.RowCopy(0)[i], f.RowCopy(0)[i]) << i;
    EXPECT_EQ(back.RowCopy(1)[i], f.RowCopy(1)[i]) << i;
  }
  EXPECT_EQ(back.meta, f.meta);
  EXPECT_EQ(back.fields[1].labels, Labels{});
  EXPECT_EQ(back.fields[1].config, f.fields[1].config);
}

// Integers beyond 64 bits are JSON numbers, and the writer spells float cells from 2^64 to 1e21
// so; long fractions must keep their digits.
TEST(FrameJSON, ReadsEveryJSONNumberForm) {
  Frame f;
  // The second value is -2^64, written in plain digits as -18446744073709552000, which fits no
  // 64-bit integer.
  f.fields.push_back(
      NewField("f64", std::nullopt,
               std::vector<double>{1.2345678901234567e20, -18446744073709551616.0, 1e20}));
  f.fields.push_back(NewField("f32", std::nullopt, std::vector<float>{3e20f, -1.2345678e19f, 1}));
  // Long digit runs inside strings, next to escaped quotes, have to stay text. Treating them as
  // numbers would damage the field name or the cells.
  f.fields.push_back(NewField(
      R"(name "9223372036854775808" \" 99999999999999999999)", std::nullopt,
      std::vector<std::string>{"18446744073709551616", "\\\"1e400", "-99999999999999999999"}));
  f.meta =
      FrameMeta{.custom = R"({"big":-123456789012345678901234,"s":"123456789012345678901234"})"};
  const std::string json = MarshalJSON(f).value();
  Frame back;
  ASSERT_TRUE(UnmarshalJSON(json, back).has_value()) << json;
  // Only the part from "data" onward has to match. The 24-digit custom number in the schema is
  // free to come back spelled differently, while the digit string beside it is checked on its own.
  auto data = [](const std::string& j) {
    return j.substr(j.find("\"data\""));
  };
  EXPECT_EQ(data(MarshalJSON(back).value()), data(json));
  for (size_t field = 0; field < 3; ++field) {
    for (size_t row = 0; row < 3; ++row)
      EXPECT_EQ(back.At(field, row), f.At(field, row)) << field << row;
  }
  EXPECT_EQ(back.fields[2].name, f.fields[2].name);
  EXPECT_THAT(back.meta->custom, HasSubstr(R"("s":"123456789012345678901234")"));

  // 29 digits are more than a double can hold, so the reader has to round to the nearest double
  // rather than fail or cut digits off.
  const std::string long_fraction =
      R"({"schema":{"fields":[{"typeInfo":{"frame":"float64"}},{"typeInfo":{"frame":"float64"}}]},)"
      R"("data":{"values":[[0.12345678901234567890123456789],[0.000123456789012345678901234567]]}})";
  Frame fractions;
  ASSERT_TRUE(UnmarshalJSON(long_fraction, fractions).has_value());
  EXPECT_EQ(fractions.At(0, 0), Cell(0.12345678901234568));
  EXPECT_EQ(fractions.At(1, 0), Cell(0.00012345678901234568));
}

TEST(FrameJSON, LenientFirstField) {
  // Returns the error text, empty on success, together with the frame. The frame type under test
  // goes into field 0 because only that position gets the lenient reading; the nullable int8
  // column behind it lets the same data show that null is still accepted there.
  auto read = [](std::string_view frame_type, std::string_view values) {
    Frame f;
    const std::string json =
        R"({"schema":{"fields":[{"typeInfo":{"frame":")" + std::string(frame_type) +
        R"("}},{"typeInfo":{"frame":"int8","nullable":true}}]},"data":{"values":[)" +
        std::string(values) + "]}}";
    auto st = UnmarshalJSON(json, f);
    return std::make_pair(st.has_value() ? std::string() : st.error().Text(), f);
  };
  // String cells may carry a base prefix: "0x10" reads as 16, and "-0b11" in the next case as -3.
  auto [e1, f1] = read("uint64", R"(["0x10", 3],[1,null])");
  EXPECT_EQ(e1, "");
  EXPECT_EQ(f1.At(0, 0), Cell(uint64_t{16}));
  auto [e2, f2] = read("int8", R"([300.7, "-0b11"],[1,2])");
  EXPECT_EQ(e2, "");
  // 300.7 becomes 300, and 300 - 256 = 44 is what its low 8 bits hold.
  EXPECT_EQ(f2.At(0, 0), Cell(int8_t(44)));  // truncated, then cut to 8 bits
  EXPECT_EQ(f2.At(0, 1), Cell(int8_t(-3)));
  auto [e3, f3] = read("float", R"(["2.5", 1],[1,2])");
  EXPECT_EQ(f3.At(0, 0), Cell(2.5));
  auto [e4, f4] = read("string", R"([1.5, true],[1,2])");
  EXPECT_EQ(f4.At(0, 0), Cell(std::string("1.5")));
  auto [e5, f5] = read("time", R"([1500.9],[1])");
  // The fraction of a millisecond is dropped, so 1500.9 gives 1500 ms with no extra nanoseconds.
  EXPECT_EQ(f5.At(0, 0), Cell(epochPlus(1500ms)));

  // Leniency depends on the type: int64 refuses 1.5 although int8 accepts 300.7 above, and bool
  // takes no numbers. The int16 rows name int64 in their messages, so the text does not show the
  // field's own width.
  const std::pair<std::pair<std::string_view, std::string_view>, std::string_view> errors[] = {
      {{"uint64", R"(["zz"],[1])"}, "cannot parse string"},
      {{"int16", R"([true],[1])"}, "unable to convert int64 in json [bool]"},
      {{"int16", R"([{}],[1])"}, "unable to convert int64 in json [map[string]interface {}]"},
      {{"float64", R"([[1]],[1])"}, "unable to convert float64 in json [[]interface {}]"},
      {{"time", R"(["x"],[1])"}, "error reading time"},
      {{"int64", R"([null],[1])"}, "cannot read null into the non-nullable int64 field"},
      {{"int64", R"([1.5],[1])"}, "expected an integer in the range of int64, got 1.5"},
      {{"bool", R"([1],[1])"}, "unable to convert bool in json [float64]"},
  };
  for (const auto& [in, want] : errors) {
    EXPECT_EQ(read(in.first, in.second).first, want) << in.first << " " << in.second;
  }
}

TEST(FrameJSON, ReaderErrors) {
  // An int64 column followed by an int8 one, so a case can aim at the first field or at a later,
  // strict one.
  const std::string schema2 =
      R"("schema":{"fields":[{"typeInfo":{"frame":"int64"}},{"typeInfo":{"frame":"int8"}}]})";
  // The first column sets the row count, and a second one that is shorter or longer fails with
  // different messages. Later fields get no leniency: "1" and 300 are both refused for int8.
  // Column counts, the order of values and entities, and the field kind behind entities and nanos
  // are checked as well. Times fail when milliseconds do not fit in nanoseconds, or when adding
  // nanos overflows: 1 ms plus 9223372036854775807 ns is too large.
  const std::pair<std::string, std::string_view> cases[] = {
      {R"({"data":{"values":[]},"schema":{"fields":[]}})",
       "fields is nil, malformed key order or frame without schema"},
      {"{" + schema2 + R"(,"data":{"values":[[1,2],[1]]}})", "expected array"},
      {"{" + schema2 + R"(,"data":{"values":[[1,2],[1,2,3]]}})", "expected close array"},
      {"{" + schema2 + R"(,"data":{"values":[[1],[300]]}})",
       "expected an integer in the range of int8, got 300"},
      {"{" + schema2 + R"(,"data":{"values":[[1],["1"]]}})",
       "expected an integer in the range of int8, got \"1\""},
      {"{" + schema2 + R"(,"data":{"values":[[1],[1],[1]]}})",
       "values: more arrays than the 2 fields"},
      {"{" + schema2 + R"(,"data":{"values":[[1]]}})", "values: 1 arrays for 2 fields"},
      {"{" + schema2 + R"(,"data":{"entities":[],"values":[[1],[1]]}})",
       "entities must follow values"},
      {"{" + schema2 + R"(,"data":{"values":[[1],[1]],"entities":[{"NaN":[0]}]}})",
       "entities: field 0 is not a float field"},
      {"{" + schema2 + R"(,"data":{"values":[[1],[1]],"nanos":[[1]]}})",
       "nanos: field 0 is not a time field"},
      {R"({"schema":{"fields":[{"typeInfo":{"frame":"float64"}}]},"data":{"values":[[1]],"entities":[{"Inf":[4]}]}})",
       "entities: row 4 out of range for field 0"},
      {R"({"schema":{"fields":[{"typeInfo":{"frame":"time"}}]},"data":{"values":[[1]],"nanos":[[9223372036854775807]]}})",
       "nanos: row 0 of field 0 overflows"},
      {R"({"schema":{"fields":[{"typeInfo":{"frame":"decimal"}}]}})",
       "unknown field type: decimal"},
      {R"({"schema":{"fields":[{"name":"x"}]}})", "field 0 has no type (typeInfo.frame)"},
      {R"({"schema":{},"extra":1})", "unexpected field: extra"},
      {R"({"schema":{"fields":[{"typeInfo":{"frame":"time"}}]},"data":{"values":[[9223372036854775807]]}})",
       "error reading time"},
  };
  for (const auto& [in, want] : cases) {
    Frame f;
    auto st = UnmarshalJSON(in, f);
    ASSERT_FALSE(st.has_value()) << in;
    EXPECT_EQ(st.error().Text(), want) << in;
  }
}

TEST(FrameJSON, HostileInputFailsCleanly) {
  // Balanced brackets, so depth and the wrong kind of top-level value are the only things wrong
  // with it.
  const std::string deep = std::string(5000, '[') + std::string(5000, ']');
  // Covers empty and cut-off text, bytes that are not UTF-8, numbers too large for double or
  // int64, a lone surrogate, and an array where an object belongs. Only failure is required, not a
  // particular message.
  const std::string inputs[] = {
      "",
      "{",
      R"({"schema":{"fields":[)",
      "\xff\xfe",
      deep,
      R"({"schema":{"fields":[{"typeInfo":{"frame":"float64"}}]},"data":{"values":[[1e999]]}})",
      R"({"schema":{"fields":[{"typeInfo":{"frame":"int64"}}]},"data":{"values":[[99999999999999999999]]}})",
      R"({"schema":{"name":"\ud800"}})",
      "[1,2]"};
  for (const auto& in : inputs) {
    Frame f;
    EXPECT_FALSE(UnmarshalJSON(in, f).has_value()) << in.substr(0, 40);
  }
  // One element that is not a frame fails the whole list, even after a readable one.
  Frames frames;
  EXPECT_FALSE(UnmarshalJSON(R"([{"schema":{}},7])", frames).has_value());
}

TEST(FrameJSON, WriteFailuresLeaveOutputUntouched) {
  Frame f = seriesFrame();
  // Removing one row leaves columns of 2 and 1 rows, which the writer refuses.
  f.fields[1].Delete(0);
  // Text already in the buffer shows that a failed append neither adds to nor clears what the
  // caller had.
  std::string out = "x";
  EXPECT_EQ(AppendFrameJSON(out, f).error().Text(),
            "frame has different field lengths, field 0 is len 2 but field 1 is len 1");
  EXPECT_EQ(out, "x");
  Frame bad = seriesFrame();
  // JSON has no spelling for NaN, and config numbers have no entities list to carry it.
  bad.fields[1].config = FieldConfig{.interval = NAN};
  EXPECT_FALSE(MarshalJSON(bad).has_value());
  Frame absent = seriesFrame();
  // A field with no values behind it has no type to write, so even a schema without data fails.
  absent.fields.emplace_back();
  EXPECT_EQ(FrameToJSON(absent, FrameInclude::SchemaOnly).error().Text(),
            "frame's field at index 2 is nil");

  // Members that hold JSON text must hold one value, or the whole document would not read.
  Frame custom = seriesFrame();
  // Copied as it stands, this would end the custom member early and leave a bare "b" with no value
  // in the object around it.
  custom.meta = FrameMeta{.custom = R"({"a":1},"b")"};
  EXPECT_EQ(MarshalJSON(custom).error().Text(), "json: meta custom is not one JSON value");
  // Each text fails differently: two values, an unquoted word, an unclosed object and a stray
  // bracket. The messages name the member, and the key where there is one.
  const std::vector<std::pair<FieldConfig, std::string>> configs = {
      {FieldConfig{.custom = {{"k", "1 2"}}}, R"(json: config custom "k" is not one JSON value)"},
      {FieldConfig{.color = {{"mode", "fixed"}}},
       R"(json: config color "mode" is not one JSON value)"},
      {FieldConfig{.links = {DataLink{.internal = InternalDataLink{.query = "{"}}}},
       "json: link query is not one JSON value"},
      {FieldConfig{.links = {DataLink{.internal = InternalDataLink{.panels_state = "]"}}}},
       "json: link panelsState is not one JSON value"},
  };
  for (const auto& [config, want] : configs) {
    Frame f = seriesFrame();
    f.fields[1].config = config;
    EXPECT_EQ(MarshalJSON(f).error().Text(), want);
  }
  Frame valid = seriesFrame();
  // The brace inside the string must not count as closing the object, so counting brackets alone
  // would not be enough to accept this.
  valid.meta = FrameMeta{.custom = R"({"a":[1,"}"]})"};
  // Quotes make "fixed" a complete JSON string, unlike the bare word refused above. Empty text is
  // accepted and written as null.
  valid.fields[1].config = FieldConfig{.color = {{"mode", R"("fixed")"}, {"none", ""}}};
  EXPECT_THAT(MarshalJSON(valid).value(),
              AllOf(HasSubstr(R"("custom":{"a":[1,"}"]})"),
                    HasSubstr(R"("color":{"mode":"fixed","none":null})")));
}

}  // namespace
}  // namespace cv::data
