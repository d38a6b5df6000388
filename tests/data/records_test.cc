#include <cmath>
#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "data/field_config.h"
#include "data/frame_meta.h"
#include "data/labels.h"

namespace cv::data {
namespace {

// Both infinities are written as null in the text form, but null is read back as the negative one.
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(Labels, TextFingerprintAndJSON) {
  Labels l;
  l["b"] = "2";
  l["a"] = "1";
  EXPECT_EQ(l.String(), "a=1, b=2");
  EXPECT_EQ(l.MarshalJSON(), R"({"a":"1","b":"2"})");
  EXPECT_EQ(Labels().String(), "");
  EXPECT_EQ(Labels().MarshalJSON(), "{}");
  EXPECT_EQ(Labels().Fingerprint().value, 0xcbf29ce484222325u);
  EXPECT_EQ(Labels().Fingerprint().String(), "cbf29ce484222325");
  // FNV-1 of "a" 0xff "1" 0xff, worked out by hand from the algorithm's constants.
  uint64_t h = 0xcbf29ce484222325;
  for (unsigned char c : std::string("a\xff"
                                     "1\xff"))
    h = (h * 0x100000001b3) ^ c;
  EXPECT_EQ((Labels{{"a", "1"}}).Fingerprint().value, h);
  EXPECT_EQ((Labels{{"a", "bc"}}).Fingerprint(), (Labels{{"a", "bc"}}).Fingerprint());
  EXPECT_NE((Labels{{"a", "bc"}}).Fingerprint(), (Labels{{"ab", "c"}}).Fingerprint());
  EXPECT_EQ((Labels{{"k", "\x01"}}).Fingerprint().String().size(), 16u);
}

TEST(Labels, EqualsAndContains) {
  const Labels ab{{"a", "1"}, {"b", "2"}};
  const Labels a{{"a", "1"}};
  EXPECT_TRUE(ab.Contains(a));
  // The empty set is contained in any set, itself included. Elsewhere the value must match as well
  // as the key.
  EXPECT_TRUE(ab.Contains(Labels{}));
  EXPECT_TRUE(Labels{}.Contains(Labels{}));
  EXPECT_FALSE(a.Contains(ab));
  EXPECT_FALSE(ab.Contains(Labels{{"a", "2"}}));
  EXPECT_TRUE(a.Equals(Labels{{"a", "1"}}));
  EXPECT_FALSE(a.Equals(Labels{{"a", "x"}}));
  EXPECT_FALSE(a.Equals(ab));
}

TEST(ConfFloat64, TextForms) {
  const std::pair<double, std::string_view> cases[] = {
      {1000000, "1e+06"}, {1234567, "1.234567e+06"}, {123456, "123456"}, {0.0001, "0.0001"},
      {0.00001, "1e-05"}, {2.5e-7, "2.5e-07"},       {3.25, "3.25"},     {-2, "-2"},
      {0, "0"},           {std::nan(""), "null"},    {kInf, "null"},     {-kInf, "null"}};
  for (auto [v, want] : cases) {
    std::string out;
    AppendConfFloat64(out, v);
    EXPECT_EQ(out, want) << v;
  }
  EXPECT_EQ(ParseConfFloat64("null").value(), -kInf);
  EXPECT_EQ(ParseConfFloat64("1e+06").value(), 1e6);
  EXPECT_FALSE(ParseConfFloat64("abc").has_value());
}

TEST(FieldConfig, WritesOnlyWhatIsSet) {
  FieldConfig only_ds{.display_name_from_ds = "a.b"};
  EXPECT_EQ(MarshalJSON(only_ds).value(), R"({"displayNameFromDS":"a.b"})");
  FieldConfig c;
  c.SetFilterable(false).SetDecimals(0).SetMin(-kInf).SetMax(1e6);
  c.unit = "ms";
  c.interval = 0.5;
  c.color["mode"] = R"("fixed")";
  c.custom["b"] = "1";
  c.custom["a"] = "[true]";
  c.thresholds = ThresholdsConfig{
      .mode = "absolute",
      .steps = {Threshold{.color = "green"}, Threshold{.value = 80, .color = "red"}}};
  c.type_config = FieldTypeConfig{.enum_config = EnumFieldConfig{.text = {"x", "y"}}};
  c.links = {DataLink{.title = "t", .url = "/d"}};
  EXPECT_EQ(
      MarshalJSON(c).value(),
      R"({"filterable":false,"unit":"ms","decimals":0,"min":null,"max":1e+06,"interval":0.5,)"
      R"("thresholds":{"mode":"absolute","steps":[{"value":null,"color":"green"},{"value":80,"color":"red"}]},)"
      R"("color":{"mode":"fixed"},"links":[{"title":"t","url":"/d"}],"type":{"enum":{"text":["x","y"]}},)"
      R"("custom":{"a":[true],"b":1}})");
  // Reading gives the same record back.
  auto back = FieldConfigFromJSON(MarshalJSON(c).value());
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(*back, c);

  FieldConfig nan_interval;
  nan_interval.interval = std::nan("");
  EXPECT_FALSE(MarshalJSON(nan_interval).has_value());
}

TEST(FieldConfig, ThresholdReading) {
  auto t = ThresholdFromJSON(R"({"value": null, "color": "green"})");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->value, -kInf);
  EXPECT_EQ(MarshalJSON(*t), R"({"value":null,"color":"green"})");
  // A value of the wrong JSON kind is tolerated and reads as negative infinity, whereas an unknown
  // key is an error.
  EXPECT_EQ(ThresholdFromJSON(R"({"value":"7"})").value().value, -kInf);
  EXPECT_EQ(ThresholdFromJSON(R"({"value":7,"x":1})").error().Text(), "unexpected field: x");
}

TEST(ValueMappings, RoundTripAndUnknownType) {
  const std::string range =
      R"([{"type":"range","options":{"from":1,"to":5,"result":{"text":"low"}}}])";
  auto m = ValueMappingsFromJSON(range);
  ASSERT_TRUE(m.has_value()) << m.error().Text();
  ASSERT_EQ(m->size(), 1u);
  const auto& r = std::get<RangeValueMapper>((*m)[0]);
  EXPECT_EQ(r.from, 1.0);
  EXPECT_EQ(r.to, 5.0);
  EXPECT_EQ(r.result.text, "low");
  EXPECT_EQ(MarshalJSON(*m), range);

  ValueMappings mixed{ValueMapper{{{"1", {.text = "one", .index = 2}}}},
                      SpecialValueMapper{.match = "null", .result = {.color = "red"}}};
  EXPECT_EQ(MarshalJSON(mixed),
            R"([{"type":"value","options":{"1":{"text":"one","index":2}}},)"
            R"({"type":"special","options":{"match":"null","result":{"color":"red"}}}])");
  EXPECT_EQ(ValueMappingsFromJSON(MarshalJSON(mixed)).value(), mixed);
  EXPECT_EQ(ValueMappingsFromJSON(R"([{"type":"regex","options":{}}])").error().Text(),
            "unknown mapping type: regex");
  EXPECT_EQ(ValueMappingsFromJSON(R"([{"options":{}}])").error().Text(), "unknown mapping type: ");
}

TEST(FrameMeta, JSONForms) {
  EXPECT_EQ(MarshalJSON(FrameMeta{.type = "timeseries-multi"}).value(),
            R"({"type":"timeseries-multi","typeVersion":[0,0]})");
  FrameMeta m{.type = "numeric-long", .type_version = {0, 1}, .custom = R"({"k":1})"};
  m.stats.push_back(QueryStat{});
  m.stats[0].display_name = "rows";
  m.stats[0].value = 3;
  m.notices.push_back(
      {.severity = NoticeSeverity::Error, .text = "bad", .inspect = InspectType::Data});
  m.executed_query_string = "q";
  m.unique_row_id_fields = {0, 2};
  const std::string want =
      R"({"type":"numeric-long","typeVersion":[0,1],"custom":{"k":1},"stats":[{"displayName":"rows","value":3}],)"
      R"("notices":[{"severity":"error","text":"bad","inspect":3}],"executedQueryString":"q","uniqueRowIdFields":[0,2]})";
  EXPECT_EQ(MarshalJSON(m).value(), want);
  EXPECT_EQ(FrameMetaFromJSON(want).value(), m);
  m.stats[0].value = kInf;
  EXPECT_FALSE(MarshalJSON(m).has_value());
  EXPECT_EQ(FrameMetaFromJSON(R"({"notices":[{"severity":"fatal","text":""}]})").error().Text(),
            "unrecognized notice severity fatal");
}

TEST(FrameMeta, TypesAndVersions) {
  // The kind is the part before the dash and needs no known type: "timeseries-many" still yields
  // "timeseries".
  EXPECT_EQ(FrameTypeKind("timeseries-many"), "timeseries");
  EXPECT_TRUE(IsNumeric("numeric-multi"));
  EXPECT_TRUE(IsLogs("log-lines") && IsKnownType("log-lines"));
  EXPECT_FALSE(IsKnownType("TimeSeries-wide") || IsKnownType(""));
  // The first number outweighs the second, so 0.9 comes before 1.0 although 9 is larger than 0.
  EXPECT_TRUE((FrameTypeVersion{0, 9}).Less({1, 0}));
  EXPECT_TRUE((FrameTypeVersion{1, 2}).Greater({1, 1}));
  EXPECT_TRUE(FrameTypeVersion{}.IsZero());
  EXPECT_EQ((FrameTypeVersion{0, 1}).String(), "0.1");
  EXPECT_EQ(NoticeSeverityText(NoticeSeverity(9)), "");
}

}  // namespace
}  // namespace cv::data
