// Writes the frames that the Arrow conformance check reads back with an independent Arrow reader
// (apache-arrow under Node.js). Each frame goes to <dir>/<case>.arrow; the expected contents are
// spelled out, value by value, in check_arrow_frames.cjs.
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>

#include "data/arrow.h"

using namespace cv::data;
using namespace std::chrono_literals;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr float kInfF = std::numeric_limits<float>::infinity();
template <class T>
using Opt = std::vector<std::optional<T>>;
constexpr auto null = std::nullopt;

Frame allTypes() {
  Frame f("all types");
  f.ref_id = "A";
  f.meta = FrameMeta{.type = "timeseries-multi", .executed_query_string = "a.b.*"};
  auto add = [&f](Field field) {
    f.fields.push_back(std::move(field));
  };
  add(NewField("int8", std::nullopt, std::vector<int8_t>{-128, 0, 127}));
  add(NewField("*int8", std::nullopt, Opt<int8_t>{-1, null, 5}));
  add(NewField("int16", std::nullopt, std::vector<int16_t>{-32768, 1, 32767}));
  add(NewField("*int16", std::nullopt, Opt<int16_t>{null, 2, null}));
  add(NewField("int32", std::nullopt, std::vector<int32_t>{INT32_MIN, 0, INT32_MAX}));
  add(NewField("*int32", std::nullopt, Opt<int32_t>{7, null, 9}));
  add(NewField("int64", std::nullopt, std::vector<int64_t>{INT64_MIN, 0, INT64_MAX}));
  add(NewField("*int64", std::nullopt, Opt<int64_t>{null, -1, 1}));
  add(NewField("uint8", std::nullopt, std::vector<uint8_t>{0, 1, 255}));
  add(NewField("*uint8", std::nullopt, Opt<uint8_t>{255, null, 0}));
  add(NewField("uint16", std::nullopt, std::vector<uint16_t>{0, 1, 65535}));
  add(NewField("*uint16", std::nullopt, Opt<uint16_t>{null, null, 65535}));
  add(NewField("uint32", std::nullopt, std::vector<uint32_t>{0, 1, UINT32_MAX}));
  add(NewField("*uint32", std::nullopt, Opt<uint32_t>{UINT32_MAX, null, 3}));
  add(NewField("uint64", std::nullopt, std::vector<uint64_t>{0, 1, UINT64_MAX}));
  add(NewField("*uint64", std::nullopt, Opt<uint64_t>{null, UINT64_MAX, 0}));
  add(NewField("float32", std::nullopt, std::vector<float>{1.5f, std::nanf(""), -kInfF}));
  add(NewField("*float32", std::nullopt, Opt<float>{null, kInfF, -0.0f}));
  add(NewField("float64", Labels{}, std::vector<double>{std::nan(""), kInf, -kInf}));
  add(NewField("*float64", Labels{{"b", "2"}, {"a", "1"}, {"B", "x"}},
               Opt<double>{1e-300, null, -0.0}));
  add(NewField("string", std::nullopt,
               std::vector<std::string>{"", "h\xc3\xa9llo \xe2\x9c\x93", "<b>&\"\n"}));
  add(NewField("*string", std::nullopt, Opt<std::string>{"", null, "x"}));
  add(NewField("bool", std::nullopt, std::vector<bool>{true, false, true}));
  add(NewField("*bool", std::nullopt, Opt<bool>{null, true, false}));
  add(NewField("time", std::nullopt,
               std::vector<Time>{Time(123ns), Time(1577836800s + 1ns), Time(-1ns)}));
  add(NewField("*time", std::nullopt, Opt<Time>{null, Time(1577836800123456789ns), null}));
  add(NewField("json", std::nullopt, std::vector<RawMessage>{{R"({"a":1})"}, {"[]"}, {"null"}}));
  add(NewField("*json", std::nullopt, Opt<RawMessage>{null, RawMessage{R"("x")"}, RawMessage{""}}));
  add(NewField("enum", std::nullopt, std::vector<EnumItemIndex>{{0}, {1}, {65535}}));
  add(NewField("*enum", std::nullopt,
               Opt<EnumItemIndex>{null, EnumItemIndex{3}, EnumItemIndex{0}}));
  FieldConfig config{.display_name = "Temp", .unit = "celsius"};
  config.SetDecimals(2).SetMin(-kInf).SetMax(100);
  config.thresholds = ThresholdsConfig{.mode = "absolute", .steps = {Threshold{.color = "green"}}};
  f.fields[19].config = config;
  f.fields[28].config = FieldConfig{
      .type_config = FieldTypeConfig{.enum_config = EnumFieldConfig{.text = {"ok", "warn"}}}};
  return f;
}

// The frame of one Graphite series without tags.
Frame graphiteSeries() {
  Frame f;
  f.ref_id = "A";
  f.meta = FrameMeta{.type = "timeseries-multi"};
  f.fields.push_back(NewField("time", std::nullopt, std::vector<Time>{Time(1000s), Time(1060s)}));
  f.fields.push_back(NewField("value", Labels{}, Opt<double>{1.5, null}));
  f.fields[1].config = FieldConfig{.display_name_from_ds = "a.b"};
  return f;
}

Frame zeroRows() {
  Frame f = graphiteSeries();
  f.fields[0].Clear();
  f.fields[1].Clear();
  return f;
}

Frame seventeen() {
  Frame f("17 rows");
  Opt<double> values;
  std::vector<bool> flags;
  for (int i = 0; i < 17; ++i) {
    values.push_back(i % 3 == 0 ? std::nullopt : std::optional<double>(i));
    flags.push_back(i % 2 == 0);
  }
  f.fields.push_back(NewField("v", std::nullopt, values));
  f.fields.push_back(NewField("b", std::nullopt, flags));
  f.fields.push_back(NewField("", std::nullopt, Opt<std::string>(17, std::nullopt)));
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <dir>\n", argv[0]);
    return 2;
  }
  const std::pair<const char*, Frame> cases[] = {{"all_types", allTypes()},
                                                 {"graphite_series", graphiteSeries()},
                                                 {"zero_rows", zeroRows()},
                                                 {"zero_fields", Frame()},
                                                 {"seventeen_rows", seventeen()}};
  for (const auto& [name, frame] : cases) {
    auto bytes = MarshalArrow(frame);
    if (!bytes) {
      std::fprintf(stderr, "%s: %s\n", name, bytes.error().Text().c_str());
      return 1;
    }
    std::ofstream out(std::string(argv[1]) + "/" + name + ".arrow", std::ios::binary);
    out << *bytes;
    if (!out) {
      std::fprintf(stderr, "%s: cannot write\n", name);
      return 1;
    }
  }
  return 0;
}
