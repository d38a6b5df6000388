/*
 * Checks the JSON form of single and keyed query responses, the reading of keyed ones, and deep
 * copies. Expected output is mostly compared as exact text, so member order and omitted members
 * count as much as values. Responses hold shared pointers to frames, so a frame that cannot be
 * handled shows up here too: as a partial buffer when writing, as the frame reader's own message
 * when reading, and as an empty result when copying.
 */
#include "data/data_response.h"

#include <cmath>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "data/frame_json.h"

namespace cv::data {
namespace {

using namespace std::chrono_literals;

// An unset status becomes 200 without an error and 500 with one, while 404 and 418 are written as
// given. 42 is left out, so a response holding nothing else gives an empty object. An error brings
// errorSource along even when that is empty.
TEST(DataResponseJSON, StatusAndErrorForms) {
  struct Case {
    DataResponse r;
    std::string_view want;
  };
  Case cases[] = {
      {DataResponse{}, R"({"status":200})"},
      {DataResponse{.error = NewError("bad"), .error_source = "downstream"},
       R"({"error":"bad","errorSource":"downstream","status":500})"},
      {DataResponse{.error = NewError("x"), .status = 404},
       R"({"error":"x","errorSource":"","status":404})"},
      {DataResponse{.frames = Frames{}, .status = 418}, R"({"status":418,"frames":[]})"},
      {DataResponse{.status = 42}, R"({})"},
      {DataResponse{.frames = Frames{nullptr}, .status = 42}, R"({"frames":[null]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(MarshalJSON(c.r).value(), c.want) << c.want;
}

TEST(DataResponseJSON, QueryResponsesSortedAndFrameErrorsKeepPartialBytes) {
  QueryDataResponse q;
  EXPECT_EQ(MarshalJSON(q).value(), R"({"results":{}})");
  q.responses.emplace();
  (*q.responses)["B"] = DataResponse{.status = 400};
  (*q.responses)["A"] = DataResponse{};
  EXPECT_EQ(MarshalJSON(q).value(), R"({"results":{"A":{"status":200},"B":{"status":400}}})");

  // Columns of one and zero rows make this frame unwritable. Key C sorts last, so A and B are
  // already in the buffer when the failure comes.
  auto broken = std::make_shared<Frame>();
  broken->fields.push_back(NewField("a", std::nullopt, std::vector<int8_t>{1}));
  broken->fields.push_back(NewField("b", std::nullopt, std::vector<int8_t>{}));
  (*q.responses)["C"] = DataResponse{.frames = Frames{broken}};
  std::string partial;
  auto out = MarshalJSON(q, &partial);
  EXPECT_FALSE(out.has_value());
  EXPECT_THAT(
      partial,
      ::testing::StartsWith(
          R"({"results":{"A":{"status":200},"B":{"status":400},"C":{"status":200,"frames":[)"));
}

TEST(DataResponseJSON, Reading) {
  QueryDataResponse q;
  // Set before reading, to show that the reader fills the map and leaves the format alone.
  q.format = DataFrameFormat::JSON;
  ASSERT_TRUE(UnmarshalJSON(R"({"results":{"A":{"status":400,"error":"bad"},"":{"frames":[]}}})", q)
                  .has_value());
  ASSERT_TRUE(q.responses);
  const DataResponse& a = q.responses->at("A");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.error->Text(), "bad");
  EXPECT_TRUE(q.responses->at("").frames->empty());
  EXPECT_EQ(q.format, DataFrameFormat::JSON);

  const std::pair<std::string_view, std::string_view> errors[] = {
      {R"({"results":{},"results":{}})", "already found results"},
      {R"({"other":1})", "unexpected field: other"},
      {R"({"results":{"A":{"x":1}}})", "unexpected field: x"},
      {R"({"results":{"A":{"status":4294967296}}})", "status: expected a 32-bit integer"},
      {R"({"results":{"A":{"frames":[{"data":{}}]}}})",
       "fields is nil, malformed key order or frame without schema"},
  };
  for (auto [in, want] : errors) {
    QueryDataResponse r;
    auto st = UnmarshalJSON(in, r);
    ASSERT_FALSE(st.has_value()) << in;
    EXPECT_EQ(st.error().Text(), want) << in;
  }
}

TEST(DataResponseJSON, DeepCopyRestoresSpecialValues) {
  auto frame = std::make_shared<Frame>("f");
  frame->fields.push_back(
      NewField("t", std::nullopt, std::vector<Time>{Time(1ms + 250ns), Time(2ms)}));
  frame->fields.push_back(NewField("v", Labels{{"k", "v"}}, std::vector<double>{NAN, -INFINITY}));
  QueryDataResponse q;
  q.responses.emplace();
  (*q.responses)["A"] = DataResponse{.frames = Frames{frame},
                                     .error = NewError("partial"),
                                     .status = 206,
                                     .error_source = "plugin"};
  QueryDataResponse copy = DeepCopy(q);
  ASSERT_TRUE(copy.responses);
  const DataResponse& r = copy.responses->at("A");
  EXPECT_EQ(r.error->Text(), "partial");
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.error_source, "plugin");
  ASSERT_EQ(r.frames->size(), 1u);
  const Frame& f = *(*r.frames)[0];
  EXPECT_NE(&f, frame.get());
  EXPECT_EQ(f.At(0, 0), Cell(Time(1ms + 250ns)));
  EXPECT_TRUE(std::isnan(std::get<double>(*f.At(1, 0))));
  // INFINITY is a float, so without the conversion the expected cell would hold a float and differ
  // from the double in the column.
  EXPECT_EQ(f.At(1, 1), Cell(-double(INFINITY)));
  EXPECT_EQ(MarshalJSON(f).value(), MarshalJSON(*frame).value());

  QueryDataResponse target;
  target.responses.emplace();
  (*target.responses)["old"] = DataResponse{};
  // Copying replaces the target's map instead of merging into it, so "old" goes; an unset source
  // map then leaves the target's unset as well.
  DeepCopyInto(q, target);
  EXPECT_EQ(target.responses->count("old"), 0u);
  DeepCopyInto(QueryDataResponse{}, target);
  EXPECT_FALSE(target.responses);

  // A default-made field has no values behind it, so the frame cannot be encoded. The copy then
  // comes back as a default response, losing even the status of 500.
  auto broken = std::make_shared<Frame>();
  broken->fields.emplace_back();
  DataResponse unencodable{.frames = Frames{broken}, .status = 500};
  EXPECT_EQ(DeepCopy(unencodable).status, 0);
  EXPECT_FALSE(DeepCopy(unencodable).frames);
}

}  // namespace
}  // namespace cv::data
