#include "graphite/render_parse.h"

#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <simdjson.h>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "data/arrow.h"
#include "errsource/errsource.h"
#include "graphite/null_float.h"

namespace graphite {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

std::string padded(std::string_view json) {
  std::string s(json);
  s.reserve(s.size() + simdjson::SIMDJSON_PADDING);
  return s;
}

RenderParse parse(std::string_view json) {
  const std::string body = padded(json);
  return ParseRenderBody(body, "A");
}

std::vector<int64_t> seconds(const cv::data::Frame& f) {
  std::vector<int64_t> out;
  for (auto t : f.fields[0].Values<cv::data::Time>().Values())
    out.push_back(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
  return out;
}

std::vector<std::optional<double>> values(const cv::data::Frame& f) {
  std::vector<std::optional<double>> out;
  const auto& col = f.fields[1].NullableValues<double>();
  for (size_t i = 0; i < col.Len(); ++i) out.push_back(col.Get(i));
  return out;
}

TEST(ParseRenderBody, BuildsOneFramePerSeriesWithTheFrameShape) {
  auto r = parse(R"([{"target":"a.b","datapoints":[[1.5,100],[null,160]]},
                     {"target":"c","datapoints":[[2,100.9],[3,-0.5]]}])");
  ASSERT_FALSE(r.decode_error) << r.decode_error->Text();
  ASSERT_FALSE(r.point_error);
  EXPECT_FALSE(r.tried_legacy);
  ASSERT_EQ(r.frames.size(), 2u);
  const auto& f = *r.frames[0];
  EXPECT_EQ(f.name, "");
  EXPECT_EQ(f.ref_id, "A");
  ASSERT_TRUE(f.meta);
  EXPECT_EQ(f.meta->type, "timeseries-multi");
  EXPECT_EQ(f.fields[0].name, "time");
  EXPECT_FALSE(f.fields[0].labels);
  EXPECT_EQ(f.fields[0].Type(), cv::data::FieldType::Time);
  EXPECT_EQ(f.fields[1].name, "value");
  ASSERT_TRUE(f.fields[1].labels);
  EXPECT_THAT(*f.fields[1].labels, IsEmpty());
  ASSERT_TRUE(f.fields[1].config);
  EXPECT_EQ(f.fields[1].config->display_name_from_ds, "a.b");
  EXPECT_THAT(seconds(f), ElementsAre(100, 160));
  EXPECT_THAT(values(f), ElementsAre(1.5, std::nullopt));
  // Timestamps are truncated toward zero.
  EXPECT_THAT(seconds(*r.frames[1]), ElementsAre(100, 0));
}

TEST(ParseRenderBody, ReadsTheObjectShapeAfterTheListShapeFails) {
  auto r = parse(
      R"({"version":"1","meta":{"x":[1]},"series":[{"target":"a.b","datapoints":[[1.5,100]]}]})");
  ASSERT_FALSE(r.decode_error) << r.decode_error->Text();
  EXPECT_TRUE(r.tried_legacy);
  ASSERT_EQ(r.frames.size(), 1u);
  EXPECT_THAT(values(*r.frames[0]), ElementsAre(1.5));
}

TEST(ParseRenderBody, EmptyAnswersGiveNoFrames) {
  for (std::string_view body : {"[]", " [ ] ", "null", R"({"series":[]})", R"({"series":null})"}) {
    auto r = parse(body);
    EXPECT_FALSE(r.decode_error) << body;
    EXPECT_THAT(r.frames, IsEmpty()) << body;
  }
}

TEST(ParseRenderBody, LabelsComeFromTextAndNumberTags) {
  auto r =
      parse(R"([{"tags":{"name":"x","host":"h1","n":3,"big":1e21,"up":true,"o":{"a":1},"z":null},
                      "target":"cpu;host=h1","datapoints":[]}])");
  ASSERT_FALSE(r.decode_error) << r.decode_error->Text();
  ASSERT_EQ(r.frames.size(), 1u);
  EXPECT_EQ(*r.frames[0]->fields[1].labels,
            (cv::data::Labels{
                {"name", "cpu"}, {"host", "h1"}, {"n", "3"}, {"big", "1000000000000000000000"}}));
  // A name tag without a semicolon in the target takes the whole target, whatever its value.
  r = parse(R"([{"target":"plain.path","tags":{"name":false},"datapoints":[]}])");
  EXPECT_EQ(*r.frames[0]->fields[1].labels, (cv::data::Labels{{"name", "plain.path"}}));
}

TEST(ParseRenderBody, PointValuesFollowTheNullableFloatRules) {
  // An object value is a valid number whatever its Valid member says; members past the pair are
  // ignored; a short pair leaves the value null.
  auto r = parse(R"([{"target":"t","datapoints":[[{"Float64":2,"Valid":false},100],[{},110],
                     [7,120,"extra"],[null,130]]}])");
  ASSERT_FALSE(r.decode_error) << r.decode_error->Text();
  EXPECT_THAT(values(*r.frames[0]), ElementsAre(2, 0, 7, std::nullopt));
  EXPECT_THAT(seconds(*r.frames[0]), ElementsAre(100, 110, 120, 130));
}

TEST(ParseRenderBody, WrongTypesFailBothShapes) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"([{"target":"t","datapoints":[["2",100]]}])", "value: cannot decode a string"},
      {R"([{"target":"t","datapoints":[[true,100]]}])", "cannot decode a bool"},
      {R"([{"target":"t","datapoints":[[[1],100]]}])", "cannot decode a array"},
      {R"([{"target":"t","datapoints":[[1,"100"]]}])", "timestamp: cannot decode a string"},
      {R"([{"target":"t","datapoints":[[{"Float64":"2"},100]]}])", "Float64: expected a number"},
      {R"([{"target":"t","datapoints":[5]}])", "expected a [value, timestamp] list"},
      {R"([{"target":5,"datapoints":[]}])", "target: expected a string"},
      {R"([{"target":"t","tags":[],"datapoints":[]}])", "tags: expected an object"},
      {R"([1])", "series 0: expected an object"},
      {R"("text")", "expected an object with series, found string"},
      {R"({"series":[{"datapoints":[["x",1]]}]})", "cannot decode a string"},
      {R"({"version":1,"series":[]})", "version: expected a string"},
      {R"([] x)", "content after the top-level value"},
      {R"([{"target":"t")", "invalid JSON"},
      {"", "invalid JSON"},
  };
  for (const auto& [body, want] : cases) {
    auto r = parse(body);
    ASSERT_TRUE(r.decode_error) << body;
    EXPECT_THAT(r.decode_error->Text(), HasSubstr(want)) << body;
    EXPECT_TRUE(r.tried_legacy) << body;
    EXPECT_THAT(r.frames, IsEmpty()) << body;
  }
}

TEST(ParseRenderBody, PointsThatCannotBecomeRowsFailAfterTheBodyDecodes) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"([{"target":"ok","datapoints":[[1,1]]},{"target":"t","datapoints":[[1,100],[1,null]]}])",
       "failed to parse data point timestamp"},
      {R"([{"target":"t","datapoints":[null]}])", "failed to parse data point timestamp"},
      {R"([{"target":"t","datapoints":[[1]]}])", "failed to parse data point timestamp"},
      {R"([{"target":"t","datapoints":[[1,1e300]]}])",
       "failed to parse data point timestamp: 1e+300 is outside the range of representable times"},
      {R"([{"target":"t","datapoints":[[1,-1e300]]}])",
       "failed to parse data point timestamp: -1e+300 is outside the range of representable times"},
  };
  for (const auto& [body, want] : cases) {
    auto r = parse(body);
    EXPECT_FALSE(r.decode_error) << body;
    ASSERT_TRUE(r.point_error) << body;
    EXPECT_EQ(r.point_error->Text(), want) << body;
    EXPECT_THAT(r.frames, IsEmpty()) << body;
  }
  // A decoding error later in the body wins over an earlier null timestamp.
  auto r = parse(R"([{"target":"t","datapoints":[[1,null]]},{"target":1}])");
  EXPECT_TRUE(r.decode_error);
}

TEST(ParseRenderBody, ReadsEveryNumberFormOfTheCommonPointList) {
  auto r = parse(
      " [ {\"datapoints\" : [ [ -1.5e2 , 100 ] ,\n[0,1E2],[ null ,-7.9 ],"
      "[12345678901234567890,0.5e1],[1e-400,3], [-0,4]\t] } ] ");
  ASSERT_FALSE(r.decode_error) << r.decode_error->Text();
  ASSERT_FALSE(r.point_error) << r.point_error->Text();
  EXPECT_THAT(values(*r.frames[0]),
              ElementsAre(-150, 0, std::nullopt, 12345678901234567890.0, 0, 0));
  EXPECT_THAT(seconds(*r.frames[0]), ElementsAre(100, 100, -7, 5, 3, 4));
  for (std::string_view bad : {R"([{"datapoints":[[01,1]]}])", R"([{"datapoints":[[1.,1]]}])",
                               R"([{"datapoints":[[-,1]]}])", R"([{"datapoints":[[1,2],]}])",
                               R"([{"datapoints":[[1,2]}])"}) {
    EXPECT_TRUE(parse(bad).decode_error) << bad;
  }
  // An empty pair leaves both halves null.
  EXPECT_TRUE(parse(R"([{"datapoints":[[]]}])").point_error);
}

// graphite-web's answers take a one-pass scanner; an unknown nested member sends the same series
// through the general reader. Both must build the same frames.
TEST(ParseRenderBody, BothReadersBuildTheSameFrames) {
  const std::string series =
      R"("target":"cpu;host=h\"1","tags":{"name":"cpu","host":"h\"1","n":-2.5e3,"up":false,"z":null},)"
      R"("datapoints":[[1.25,100],[null,160.7],[3,-20]])";
  const std::string common = "[{" + series + "},{\"target\":\"b\",\"datapoints\":[]}]";
  const std::string unusual =
      "[{\"meta\":{\"x\":[1]}," + series + "},{\"target\":\"b\",\"datapoints\":[]}]";
  auto a = parse(common), b = parse(unusual);
  ASSERT_FALSE(a.decode_error || b.decode_error);
  ASSERT_EQ(a.frames.size(), 2u);
  ASSERT_EQ(b.frames.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(seconds(*a.frames[i]), seconds(*b.frames[i]));
    EXPECT_EQ(values(*a.frames[i]), values(*b.frames[i]));
    EXPECT_EQ(*a.frames[i]->fields[1].labels, *b.frames[i]->fields[1].labels);
    EXPECT_EQ(a.frames[i]->fields[1].config->display_name_from_ds,
              b.frames[i]->fields[1].config->display_name_from_ds);
  }
  EXPECT_EQ(*a.frames[0]->fields[1].labels,
            (cv::data::Labels{{"name", "cpu"}, {"host", "h\"1"}, {"n", "-2500"}}));
  EXPECT_THAT(seconds(*a.frames[0]), ElementsAre(100, 160, -20));
  // Escapes the scanner leaves to the general reader, and bytes that are not UTF-8.
  auto u = parse(R"([{"target":"\u0041\ud83d\ude00","datapoints":[]}])");
  ASSERT_EQ(u.frames.size(), 1u);
  EXPECT_EQ(u.frames[0]->fields[1].config->display_name_from_ds, "A\U0001F600");
  EXPECT_TRUE(parse("[{\"target\":\"\xff\",\"datapoints\":[]}]").decode_error);
  EXPECT_TRUE(parse("[{\"target\":\"a\tb\",\"datapoints\":[]}]").decode_error);
}

TEST(ParseRenderBody, TheLatestTimesThatFitAreKept) {
  auto r = parse(R"([{"target":"t","datapoints":[[1,9223372036.9],[2,-9223372036]]}])");
  ASSERT_FALSE(r.point_error) << r.point_error->Text();
  EXPECT_THAT(seconds(*r.frames[0]), ElementsAre(9223372036, -9223372036));
}

// The point scanner reads whole words and stops on the string's terminator, not on a length.
// Every cut of an answer must fail cleanly even when the bytes past the cut (still inside the
// allocation) would continue it, and a body whose padding is missing is a programming error.
TEST(ParseRenderBody, CutAnswersFailWhateverFollowsTheCut) {
  std::string full = "[{\"target\":\"a\",\"datapoints\":[";
  for (int i = 0; i < 12; ++i)
    full += "[" + std::to_string(i * 1.5) + ", 17000000" + std::to_string(10 + i) + "],";
  full += "[null, 1700000099]]}]";
  const std::string tail = "1234567890, 1234567890], [1, 2]]}]";
  for (size_t cut = 0; cut < full.size(); ++cut) {
    std::string body = full + tail;
    body.reserve(body.size() + simdjson::SIMDJSON_PADDING);
    body.resize(cut);  // the old bytes stay behind the terminator
    auto r = ParseRenderBody(body, "A");
    EXPECT_TRUE(r.decode_error) << cut;
    EXPECT_THAT(r.frames, IsEmpty()) << cut;
  }
  // A blank after the list's '[', and digits in all the rest of the allocation, its last byte
  // too (a body read from the network has whatever was there): the readers must stop at the
  // body's terminator instead of stepping over it into the digits and past the allocation.
  const std::string_view cut_list = "[{\"datapoints\":[ ";
  std::string blank(cut_list);
  blank.reserve(cut_list.size() + simdjson::SIMDJSON_PADDING);
  const size_t capacity = blank.capacity();
  blank.resize(capacity, '9');
  blank.data()[capacity] = '9';  // a later, shorter resize writes only the new terminator
  blank.resize(cut_list.size());
  EXPECT_TRUE(ParseRenderBody(blank, "A").decode_error);
  auto whole = parse(full);
  ASSERT_FALSE(whole.decode_error) << whole.decode_error->Text();
  EXPECT_EQ(whole.frames[0]->Rows(), 13u);
  std::string unpadded = full;
  unpadded.shrink_to_fit();
  if (unpadded.capacity() - unpadded.size() < simdjson::SIMDJSON_PADDING) {
    EXPECT_THROW(ParseRenderBody(unpadded, "A"), cv::ProgrammingError);
  }
}

// Every number form the fast scanner reads must give the same double, bit for bit, as the
// general reader (simdjson), which a third member in the last point forces.
TEST(ParseRenderBody, NumbersMatchTheGeneralReaderBitForBit) {
  std::mt19937_64 rng(7);
  auto digits = [&](int n) {
    std::string d;
    for (int i = 0; i < n; ++i) d += static_cast<char>('0' + rng() % 10);
    if (n > 1 && d[0] == '0') d[0] = '1';
    return d;
  };
  std::vector<std::string> texts = {"0",
                                    "-0",
                                    "0.0",
                                    "1",
                                    "9007199254740993",
                                    "0.1",
                                    "0.30000000000000004",
                                    "123456789012345",
                                    "1234567890123456",
                                    "99999999.99999999",
                                    "1e5",
                                    "2.5E-3",
                                    "-7.25e+2",
                                    "0.000001"};
  for (int i = 0; i < 400; ++i) {
    std::string t = (rng() % 4 == 0 ? "-" : "") + digits(1 + rng() % 17);
    if (rng() % 2) t += "." + digits(1 + rng() % 17);
    if (rng() % 8 == 0) t += "e" + std::to_string(static_cast<int>(rng() % 40) - 20);
    texts.push_back(t);
  }
  std::string points;
  for (size_t i = 0; i < texts.size(); ++i)
    points += "[" + texts[i] + ", " + std::to_string(1000 + i) + "],";
  const std::string common = "[{\"datapoints\":[" + points + "[1, 1]]}]";
  const std::string general = "[{\"datapoints\":[" + points + "[1, 1, 0]]}]";
  auto a = parse(common), b = parse(general);
  ASSERT_FALSE(a.decode_error || b.decode_error);
  ASSERT_EQ(a.frames.size(), 1u);
  ASSERT_EQ(b.frames.size(), 1u);
  const auto va = values(*a.frames[0]), vb = values(*b.frames[0]);
  ASSERT_EQ(va.size(), texts.size() + 1);
  ASSERT_EQ(vb.size(), texts.size() + 1);
  for (size_t i = 0; i < texts.size(); ++i) {
    ASSERT_TRUE(va[i] && vb[i]) << texts[i];
    uint64_t bits_a = 0, bits_b = 0;
    std::memcpy(&bits_a, &*va[i], sizeof bits_a);
    std::memcpy(&bits_b, &*vb[i], sizeof bits_b);
    EXPECT_EQ(bits_a, bits_b) << texts[i];
  }
  EXPECT_EQ(seconds(*a.frames[0]), seconds(*b.frames[0]));
}

// Points at the edges of the plain point reader (lengths that fill its eight-byte words, every
// digit count of a timestamp, spacing it leaves to the other readers) read as the general
// reader reads them.
TEST(ParseRenderBody, PlainPointEdgesMatchTheGeneralReader) {
  const std::vector<std::string> points = {"[1234567, 1]",
                                           "[12345678, 12]",
                                           "[123456.7, 123]",
                                           "[1.234567, 1234]",
                                           "[1.23456, 12345]",
                                           "[-0.5,123456]",
                                           "[-0, 1234567]",
                                           "[0, 12345678]",
                                           "[0.5 , 123456789]",
                                           "[37.5,  1700000000]",
                                           "[null, 9223372036]",
                                           "[null,0]",
                                           "[ 2, 1700000010]",
                                           "[3.25e1, 1700000020]",
                                           "[9999999.5, 1700000030 ]",
                                           "[-1234567, 1]",
                                           "[12345678.0, 1700000040]",
                                           "[-13.436424411240122, 1700000050]",
                                           "[1e9999, 1700000060]"};
  std::string list;
  for (const std::string& pt : points) list += pt + ",";
  auto a = parse("[{\"datapoints\":[" + list + "[1, 1]]}]");
  auto b = parse("[{\"datapoints\":[" + list + "[1, 1, 0]]}]");
  ASSERT_FALSE(a.decode_error || b.decode_error || a.point_error || b.point_error);
  const auto va = values(*a.frames[0]), vb = values(*b.frames[0]);
  ASSERT_EQ(va.size(), points.size() + 1);
  for (size_t i = 0; i < points.size(); ++i) {
    ASSERT_EQ(va[i].has_value(), vb[i].has_value()) << points[i];
    if (va[i]) {
      EXPECT_EQ(std::bit_cast<uint64_t>(*va[i]), std::bit_cast<uint64_t>(*vb[i])) << points[i];
    }
  }
  EXPECT_EQ(seconds(*a.frames[0]), seconds(*b.frames[0]));
  EXPECT_THAT(seconds(*a.frames[0]),
              ElementsAre(1, 12, 123, 1234, 12345, 123456, 1234567, 12345678, 123456789, 1700000000,
                          9223372036, 0, 1700000010, 1700000020, 1700000030, 1, 1700000040,
                          1700000050, 1700000060, 1));
  // Timestamps too long or too large for an instant, and a leading zero.
  EXPECT_TRUE(parse(R"([{"datapoints":[[1, 9223372037]]}])").point_error);
  EXPECT_TRUE(parse(R"([{"datapoints":[[1, 12345678901]]}])").point_error);
  EXPECT_TRUE(parse(R"([{"datapoints":[[1, 0123456789]]}])").decode_error);
  EXPECT_TRUE(parse(R"([{"datapoints":[[1.e5, 1]]}])").decode_error);
}

// Rows are written into columns sized ahead from the series before; a long series followed by
// short ones, and the other way round, must keep every row.
TEST(ParseRenderBody, SeriesOfDifferentLengthsKeepTheirRows) {
  auto series = [](int n) {
    std::string s = "{\"datapoints\":[";
    for (int i = 0; i < n; ++i)
      s += (i ? ",[" : "[") + std::to_string(i) + "," + std::to_string(i) + "]";
    return s + "]}";
  };
  const int lengths[] = {1000, 3, 0, 5000, 1, 70};
  std::string body = "[";
  for (int n : lengths) body += (body.size() > 1 ? "," : "") + series(n);
  auto r = parse(body + "]");
  ASSERT_FALSE(r.decode_error) << r.decode_error->Text();
  ASSERT_EQ(r.frames.size(), std::size(lengths));
  for (size_t i = 0; i < std::size(lengths); ++i) {
    const auto& f = *r.frames[i];
    ASSERT_EQ(f.Rows(), static_cast<size_t>(lengths[i])) << i;
    if (lengths[i] > 0) {
      EXPECT_EQ(seconds(f).back(), lengths[i] - 1) << i;
      EXPECT_EQ(values(f).back(), lengths[i] - 1.0) << i;
    }
    EXPECT_LE(f.fields[0].Values<cv::data::Time>().Cap(), 2 * std::max<size_t>(f.Rows(), 32)) << i;
  }
}

// The same series read by the one-pass scanner and, behind an object-valued member that it leaves
// to the general reader, by the general reader.
std::pair<RenderParse, RenderParse> bothReaders(std::string_view members) {
  return {parse("[{" + std::string(members) + "}]"),
          parse("[{\"x\":{}," + std::string(members) + "}]")};
}

uint64_t bitsOf(double d) {
  return std::bit_cast<uint64_t>(d);
}

// Numbers are read from their own text wherever they occur: simdjson's on-demand reader gives
// 5.1e-11 for the first text below, and Graphite writes infinities as 1e9999.
TEST(ParseRenderBody, NumbersReadTheSameInEveryPlaceAndReader) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::pair<std::string_view, double> cases[] = {
      {"0.12345678901234567890123456789", 0.12345678901234568},
      {"-0.000000000000000000001234567890123", -1.234567890123e-21},
      {"13.436424411240122", 13.436424411240122},
      {"1e9999", inf},
      {"-1e9999", -inf},
      {"1e-400", 0.0},
      {"-1e-400", -0.0},
  };
  for (const auto& [text, want] : cases) {
    const std::string t(text);
    simdjson::dom::parser dom;
    double from_dom = 0;
    if (dom.parse(padded(t)).get_double().get(from_dom) == simdjson::SUCCESS) {
      EXPECT_EQ(bitsOf(from_dom), bitsOf(want))
          << text;  // the DOM reader agrees where it can read it
    }
    const std::string places[] = {
        "\"datapoints\":[[" + t + ",1]]",
        "\"datapoints\":[[" + t + ",1,0]]",
        "\"datapoints\":[[{\"Float64\":" + t + "},1]]",
    };
    for (const std::string& members : places) {
      auto [fast, general] = bothReaders(members);
      for (const RenderParse* r : {&fast, &general}) {
        ASSERT_FALSE(r->decode_error) << members << ": " << r->decode_error->Text();
        ASSERT_FALSE(r->point_error) << members;
        const auto got = values(*r->frames[0]);
        ASSERT_TRUE(got[0]) << members;
        EXPECT_EQ(bitsOf(*got[0]), bitsOf(want)) << members;
      }
    }
    auto [fast, general] = bothReaders("\"tags\":{\"n\":" + t + "},\"datapoints\":[]");
    for (const RenderParse* r : {&fast, &general}) {
      ASSERT_FALSE(r->decode_error) << text;
      const auto& labels = *r->frames[0]->fields[1].labels;
      if (std::isfinite(want)) {
        EXPECT_EQ(labels.at("n"), FormatPlainFloat(want)) << text;
      } else {
        EXPECT_FALSE(labels.contains("n")) << text;  // no plain decimal text
      }
    }
  }
  // An infinite timestamp is no instant.
  auto [fast, general] = bothReaders(R"("datapoints":[[1,1e9999]])");
  EXPECT_TRUE(fast.point_error && general.point_error);
}

// Whatever is not JSON is refused, also in members that are skipped and by the scanner.
TEST(ParseRenderBody, TextThatIsNotJsonIsRefused) {
  for (std::string_view body : {
           "[nope]",
           R"({"#":{]})",
           R"([{"target":"a","datapoints":[[nXll,100]]}])",
           R"([{"target":"a","datapoints":[[1,100,@]]}])",
           R"([{"target":"a","datapoints":[[1,100,[}]]]}])",
           R"([{"target":nul,"datapoints":[]}])",
           R"([{"x":{"y":tru},"datapoints":[]}])",
           R"([{"x":[1,],"datapoints":[]}])",
           R"([{"tags":{"a":{"b":nope}},"datapoints":[]}])",
           R"([{"datapoints":[[{"Float64":1,"Valid":nil},1]]}])",
           R"({"series":[],"meta":{"a":-}})",
           R"({"series":nulls})",
           R"({"version":"a":[1],"series":[]})",
           R"([{"x":"a":"b","datapoints":[]}])",
           "nul",
           "null x",
       }) {
    auto r = parse(body);
    EXPECT_TRUE(r.decode_error) << body;
    EXPECT_THAT(r.frames, IsEmpty()) << body;
  }
  for (std::string_view body : {"null", "null\n", " null \r\n", "[]\n"}) {
    auto r = parse(body);
    EXPECT_FALSE(r.decode_error) << body << ": " << r.decode_error->Text();
    EXPECT_THAT(r.frames, IsEmpty()) << body;
  }
}

// A later member of the same name replaces the earlier one, with whatever was wrong in it.
TEST(ParseRenderBody, OnlyTheLastDuplicateMemberCounts) {
  auto [fast, general] = bothReaders(R"("datapoints":[[1,null]],"datapoints":[[2,5]])");
  for (const RenderParse* r : {&fast, &general}) {
    ASSERT_FALSE(r->decode_error);
    ASSERT_FALSE(r->point_error) << r->point_error->Text();
    EXPECT_THAT(values(*r->frames[0]), ElementsAre(2));
  }
  // The reverse keeps the error, and an earlier series' error is not undone by a later member.
  std::tie(fast, general) = bothReaders(R"("datapoints":[[2,5]],"datapoints":[[1,null]])");
  EXPECT_TRUE(fast.point_error && general.point_error);
  auto r = parse(R"([{"datapoints":[[1,null]]},{"datapoints":[[1,null]],"datapoints":[]}])");
  EXPECT_TRUE(r.point_error);
  r = parse(R"({"series":[{"datapoints":[[1,null]]}],"series":[{"datapoints":[[3,5]]}]})");
  ASSERT_FALSE(r.decode_error || r.point_error);
  EXPECT_THAT(values(*r.frames[0]), ElementsAre(3));
}

// graphite-web writes the bytes of a file name that are not UTF-8 as lone surrogate escapes.
TEST(ParseRenderBody, LoneSurrogatesBecomeReplacementCharacters) {
  auto [fast, general] = bothReaders(
      R"("target":"a.caf\udce9","tags":{"h\ud800":"x\ud83d\ud83d\ude00"},"datapoints":[])");
  for (const RenderParse* r : {&fast, &general}) {
    ASSERT_FALSE(r->decode_error) << r->decode_error->Text();
    EXPECT_EQ(r->frames[0]->fields[1].config->display_name_from_ds, "a.caf\uFFFD");
    EXPECT_EQ(*r->frames[0]->fields[1].labels,
              (cv::data::Labels{{"h\uFFFD", "x\uFFFD\U0001F600"}}));
  }
  for (std::string_view bad :
       {R"([{"target":"\u12"}])", R"([{"target":"\uzzzz"}])", R"([{"target":"\x"}])"})
    EXPECT_TRUE(parse(bad).decode_error) << bad;
}

// A few bytes per series or tag must not become a kilobyte each in frames and their encoding.
TEST(ParseRenderBody, AnswersThatWouldCostFarMoreThanTheirSizeFail) {
  auto join = [](std::string_view item, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out.append(i ? "," : "").append(item);
    return out;
  };
  auto repeat = [&](std::string_view item, size_t n) {
    return "[" + join(item, n) + "]";
  };
  for (const std::string& body : {repeat("{}", 100000), repeat(R"({"x":{}})", 100000),
                                  "[{\"tags\":{" + join(R"("a":1)", 1000000) + "}}]"}) {
    auto r = parse(body);
    ASSERT_FALSE(r.decode_error) << r.decode_error->Text();
    ASSERT_TRUE(r.point_error);
    EXPECT_THAT(r.point_error->Text(), HasSubstr("too many series or tags for its size"));
    EXPECT_TRUE(cv::errsource::IsDownstreamError(*r.point_error));
    EXPECT_THAT(r.frames, IsEmpty());
  }
  // What the bound lets through encodes within what it charges a frame (1280 bytes), and that
  // charge is not far above the real size.
  auto r = parse(repeat("{}", 10000));
  ASSERT_FALSE(r.point_error) << r.point_error->Text();
  ASSERT_EQ(r.frames.size(), 10000u);
  auto encoded = cv::data::MarshalArrow(r.frames);
  ASSERT_TRUE(encoded);
  size_t total = 0;
  for (const std::string& file : *encoded) total += file.size();
  EXPECT_LE(total, 10000u * 1280);
  EXPECT_GE(total, 10000u * 900);
}

TEST(Float, TextForms) {
  EXPECT_EQ(Float::Of(1e21).MarshalJSON(), "1000000000000000000000");
  EXPECT_EQ(Float::Of(0.5).MarshalJSON(), "0.5");
  EXPECT_EQ(Float::Of(3).MarshalJSON(), "3");
  EXPECT_EQ(Float::Of(1.25e-7).MarshalJSON(), "0.000000125");
  EXPECT_EQ(Float::Of(std::numeric_limits<double>::infinity()).MarshalJSON(), "null");
  EXPECT_EQ(Float::Null().MarshalJSON(), "null");
  EXPECT_EQ(Float::Null().MarshalText(), "");
  EXPECT_EQ(Float::Of(2).String(), "2.000");
  EXPECT_EQ(Float::Of(2).FullString(), "2.000000");
  EXPECT_EQ(Float::Null().String(), "null");
  EXPECT_TRUE(Float::Null().IsZero());
  EXPECT_EQ(*Float::FromText(""), Float::Null());
  EXPECT_EQ(*Float::FromText("null"), Float::Null());
  EXPECT_EQ(*Float::FromText("1.5"), Float::Of(1.5));
  EXPECT_FALSE(Float::FromText("abc").has_value());
}

}  // namespace
}  // namespace graphite

namespace graphite {
namespace {

// Everything a parse gives, in bytes: errors, the list-shape attempt and each frame's Arrow file
// (refId, meta, names, labels, config, every value).
std::string describe(const RenderParse& r) {
  std::string out = r.tried_legacy ? "legacy;" : "list;";
  if (r.decode_error) out += "decode:" + r.decode_error->Text() + ";";
  if (r.point_error) out += "point:" + r.point_error->Text() + ";";
  for (const auto& frame : r.frames) {
    auto file = cv::data::MarshalArrow(*frame);
    out += file ? *file : "unencodable:" + file.error().Text();
    out += ";";
  }
  return out;
}

// Feeds `body` in pieces that end at `cuts` to one buffer that grows in place as a read does: the
// bytes not yet read stay behind the terminator, where a scan past it would find them.
RenderParse streamed(const std::string& body, const std::vector<size_t>& cuts,
                     RenderBodyStream& stream) {
  std::string buffer;
  buffer.reserve(body.size() + simdjson::SIMDJSON_PADDING);
  buffer.resize_and_overwrite(body.size(), [&](char* data, size_t n) {
    std::memcpy(data, body.data(), n);
    return n;
  });
  buffer.resize(0);
  for (size_t cut : cuts) {
    const size_t had = buffer.size();
    if (cut <= had || cut > body.size()) continue;
    buffer.resize_and_overwrite(cut, [&](char* data, size_t n) {
      std::memcpy(data + had, body.data() + had, n - had);
      return n;
    });
    stream.Feed(buffer);
  }
  buffer.resize_and_overwrite(body.size(), [&](char* data, size_t n) {
    std::memcpy(data, body.data(), n);
    return n;
  });
  return stream.Finish(buffer);
}

RenderParse streamed(const std::string& body, const std::vector<size_t>& cuts) {
  RenderBodyStream stream("A");
  return streamed(body, cuts, stream);
}

std::vector<size_t> every(size_t step, size_t size) {
  std::vector<size_t> cuts;
  for (size_t at = step; at < size; at += step) cuts.push_back(at);
  return cuts;
}

TEST(RenderBodyStream, GivesWhatTheWholeBodyGivesWhereverTheReadsEnd) {
  const std::string common =
      R"J([{"target": "sumSeries(a.{b,c})", "tags": {"name": "sumSeries(a.{b,c})", "n": 2},)J"
      R"J( "datapoints": [[13.436424411240122, 1700000000], [null, 1700000060], [-0.5, 1700000120]]},)J"
      R"J( {"target": "b}", "datapoints": []}, {"datapoints": [[1, 2]], "tags": {"x": "}"}, "target": "c"}])J";
  std::string many_braces = R"J([{"target": ")J";
  many_braces.append(40, '}');
  many_braces += R"J(", "datapoints": [[1, 2]]}])J";
  // Braces after a long point list: each failed try reads the list again.
  std::string braces_after_points = R"J([{"datapoints": [)J";
  for (int i = 0; i < 100; ++i)
    braces_after_points += (i ? ", " : "") + std::string("[1.5, 1700000000]");
  braces_after_points += R"J(], "tags": {"a": "}}}", "b": "}"}, "target": "t"}, {"target": "u"}])J";
  auto repeat = [](std::string_view item, size_t n) {
    std::string out = "[";
    for (size_t i = 0; i < n; ++i) out.append(i ? "," : "").append(item);
    return out + "]";
  };
  const std::string small_bodies[] = {
      common,
      many_braces,
      braces_after_points,
      " [ ] \n",
      "null",
      R"J({"series": [{"target": "a", "datapoints": [[1, 2]]}]})J",
      // A point error, and a point and a series that only the general reader takes.
      R"J([{"target": "a", "datapoints": [[1, 2]]}, {"target": "b", "datapoints": [[1, null]]}])J",
      R"J([{"target": "a", "datapoints": [[1, 2, 3]]}, null])J",
      // Only the last datapoints member counts, also when a try at an earlier '}' read the first.
      R"J([{"datapoints": [[1, null]], "tags": {"a": "b"}, "datapoints": [[1, 2]]}])J",
      // Not JSON, or not an answer: each from a different step of the early reading.
      R"J([{"target": "a", "datapoints": [[1, 2]]}] x)J",
      R"J([{"target": "a", "datapoints": [[1, 2]]} {"target": "b"}])J",
      R"J([{"target": "a", "datapoints": [[1, 2]]},])J",
      R"J([{"target": "a", "datapoints": [[1, 2]]}, {"target": "b", "datapoints": [[1, 2]])J",
      R"J([{"target": "a", "datapoints": [[1, 2]]}, {"target": 7}])J",
      "[{\"target\": \"\xff\", \"datapoints\": []}]",
      "[1]",
  };
  for (const std::string& body : small_bodies) {
    const std::string expected = describe(parse(body));
    for (size_t at = 0; at <= body.size(); ++at)
      EXPECT_EQ(describe(streamed(body, {at})), expected) << body << " @" << at;
    for (size_t step : {1, 3, 7})
      EXPECT_EQ(describe(streamed(body, every(step, body.size()))), expected)
          << body << " every " << step;
  }
  // Answers whose frames would cost too much for their size: the bytes read so far allow less
  // than the whole body does, and the early reading leaves the verdict to the whole body.
  for (const std::string& body :
       {repeat("{}", 100000), repeat(R"J({"target": "t", "datapoints": [[1, 2]]})J", 20000)}) {
    const std::string expected = describe(parse(body));
    for (size_t step : {4096, 65536})
      EXPECT_EQ(describe(streamed(body, every(step, body.size()))), expected);
  }
}

TEST(RenderBodyStream, ReadsEachSeriesOnceItsTextIsComplete) {
  const std::string first =
      R"J([{"target": "a", "tags": {"name": "a"}, "datapoints": [[1.5, 100], [null, 160]]})J";
  const std::string body = first + R"J(, {"target": "b", "datapoints": [[2, 100]]}])J";
  RenderBodyStream stream("B");
  auto r = streamed(body, {first.size() - 1, first.size(), first.size() + 3}, stream);
  ASSERT_FALSE(r.decode_error || r.point_error);
  ASSERT_EQ(r.frames.size(), 2u);
  EXPECT_EQ(r.frames[1]->ref_id, "B");
  const std::string whole = padded(body);
  EXPECT_EQ(describe(r), describe(ParseRenderBody(whole, "B")));

  RenderBodyStream partial("A");
  std::string buffer = padded(first.substr(0, first.size() - 1));
  partial.Feed(buffer);
  EXPECT_EQ(partial.SeriesRead(), 0u);
  buffer += "}, ";
  partial.Feed(buffer);
  EXPECT_EQ(partial.SeriesRead(), 1u);
  // A body the early reading does not take is read whole at the end.
  RenderBodyStream object("A");
  std::string object_body = padded(R"J({"series": [{"target": "a", "datapoints": []}]})J");
  object.Feed(object_body);
  EXPECT_EQ(object.SeriesRead(), 0u);
  EXPECT_EQ(object.Finish(object_body).frames.size(), 1u);
}

}  // namespace
}  // namespace graphite
