/*
 * Checks how a Graphite render query becomes an HTTP request, from the JSON model, time range and
 * datasource URL to the method, URL, form body and error class. The tests of CreateGraphiteRequest
 * go through build, which wraps queryOf's fixed time range and a bare datasource. Those of
 * CreateRequest and EpochToGraphiteTime call the functions directly, so path joining, query
 * encoding and rounding are pinned down apart from the query model.
 */
#include "graphite/query.h"

#include <chrono>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "errsource/errsource.h"
#include "support/matchers.h"

namespace graphite {
namespace {

using namespace std::chrono_literals;
using cv::test::FailsWith;
using cv::test::Succeeds;
using ::testing::HasSubstr;

cv::backend::DataQuery queryOf(std::string json, int64_t max_points = 100) {
  cv::backend::DataQuery q;
  q.RefID = "A";
  q.MaxDataPoints = max_points;
  // The 999 ms are there to tell flooring from rounding: 100.999 s must be sent as from=100, and
  // rounding would give 101.
  q.TimeRange.From = cv::backend::Instant(100999ms);
  q.TimeRange.To = cv::backend::Instant(200s);
  q.JSON = std::move(json);
  return q;
}

GraphiteRequest build(const std::string& url, std::string json, int64_t max_points = 100) {
  DatasourceInfo info;
  info.URL = url;
  return CreateGraphiteRequest(cv::Context::Background(), queryOf(std::move(json), max_points),
                               info, cv::log::Logger());
}

TEST(CreateGraphiteRequest, BuildsTheExactRenderRequest) {
  auto r = build("http://graphite:8080", R"({"target":"a.b"})");
  ASSERT_FALSE(r.error) << r.error->Text();
  ASSERT_TRUE(r.req);
  EXPECT_EQ(r.req->method, "POST");
  EXPECT_EQ(r.req->url, "http://graphite:8080/render");
  // The form is encoded with its keys in alphabetical order, so the whole body can be compared as
  // one string.
  EXPECT_EQ(r.req->body, "format=json&from=100&maxDataPoints=100&target=a.b&until=200");
  EXPECT_EQ(r.req->header.Get("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(r.target, "a.b");
}

TEST(CreateGraphiteRequest, ChoosesAndRewritesTheTarget) {
  const std::pair<std::string, std::string> cases[] = {
      {R"j({"target":"a.b","targetFull":"sumSeries(a.*)"})j", "sumSeries(a.*)"},
      {R"j({"target":"  a.b\t","targetFull":" \u00a0 "})j", "a.b"},
      {R"j({"target":"summarize(a.b, '5m')"})j", "summarize(a.b, '5min')"},
      {R"j({"target":"x('12M')"})j", "x('12mon')"},
      {R"j({"target":"x(\"5m\", '5min', '5h', '5m''6m')"})j",
       "x(\"5m\", '5min', '5h', '5min''6min')"},
      {R"j({"TARGET":"upper.case","other":[1]})j", "upper.case"},
  };
  // A targetFull with text wins over target. One that holds only blanks, the no-break space
  // included, counts as absent, and the target used instead is trimmed. Only single-quoted
  // intervals are rewritten: '5m' becomes '5min' and '12M' becomes '12mon', while "5m" in double
  // quotes, '5min' and '5h' stay. In '5m''6m' the two quoted parts touch, and both must still
  // change.
  for (const auto& [json, want] : cases) {
    auto r = build("http://g", json);
    ASSERT_TRUE(r.req) << json;
    EXPECT_EQ(r.target, want) << json;
    EXPECT_EQ(r.form["target"], std::vector<std::string>{want}) << json;
  }
}

TEST(CreateGraphiteRequest, PassesMaxDataPointsAsGiven) {
  // Zero and negative counts go out unchanged, with no default or clamping.
  for (int64_t n : {0, -5, 123456}) {
    auto r = build("http://g", R"({"target":"a"})", n);
    EXPECT_EQ(r.form["maxDataPoints"], std::vector<std::string>{std::to_string(n)});
  }
}

TEST(CreateGraphiteRequest, MergesTheConfiguredQueryString) {
  EXPECT_EQ(build("http://g/?b=2&a=1", R"({"target":"a"})").req->url, "http://g/render?a=1&b=2");
  EXPECT_EQ(build("http://g?b=2&a=1", R"({"target":"a","isQuillbank":true})").req->url,
            "http://g/render?a=1&b=2&meta=true");
  // The pairs bad=%zz and c=1;2 do not parse and are dropped without an error. The configured
  // meta=x survives, and meta=true is added after it instead of replacing it.
  EXPECT_EQ(build("http://g?meta=x&bad=%zz&c=1;2", R"({"target":"a","isQuillbank":true})").req->url,
            "http://g/render?meta=x&meta=true");
}

TEST(CreateGraphiteRequest, WithoutTargetReturnsTheModelAndTheForm) {
  auto r = build("http://g", R"({"target":"  ","queryType":"x"})");
  EXPECT_FALSE(r.error);
  EXPECT_FALSE(r.req);
  // A blank target is neither an error nor a request: the caller gets the model back, its target
  // still untrimmed, along with the form.
  ASSERT_TRUE(r.target_less);
  EXPECT_EQ(r.target_less->ToJSON(), R"({"queryType":"x","target":"  "})");
  EXPECT_EQ(r.form["from"], std::vector<std::string>{"100"});
  EXPECT_TRUE(r.form["target"].empty());
}

TEST(CreateGraphiteRequest, FailsOnModelsThatDoNotDecode) {
  for (std::string json : {R"({"target":5})", R"({"isQuillbank":"yes"})", "[", "", R"("x")"}) {
    auto r = build("http://g", json);
    ASSERT_TRUE(r.error) << json;
    EXPECT_THAT(r.error->Text(), ::testing::StartsWith("failed to decode the Graphite query: "))
        << json;
    EXPECT_TRUE(cv::errsource::IsPluginError(*r.error)) << json;
    // The time range is already in the form when decoding fails, so callers can read it even
    // beside an error.
    EXPECT_EQ(r.form["from"], std::vector<std::string>{"100"}) << json;
  }
  auto r = build("http://[::1", R"({"target":"a"})");
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->Text(), R"(parse "http://[::1": missing ']' in host)");
  // A configured URL that does not parse counts as a downstream error, whereas a model that does
  // not decode is a plugin error.
  EXPECT_TRUE(cv::errsource::IsDownstreamError(*r.error));
}

TEST(CreateRequest, JoinsAndCleansPaths) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://g", "http://g/metrics/find"},
      {"http://g/", "http://g/metrics/find"},
      {"http://g/graphite/", "http://g/graphite/metrics/find"},
      {"http://g//graphite//x/..", "http://g/graphite/metrics/find"},
      {"https://u:p@g:8443/a/./b?x=1#frag", "https://u:p@g:8443/a/b/metrics/find?x=1#frag"},
      {"g.example", "g.example/metrics/find"},
  };
  DatasourceInfo info;
  for (const auto& [base, want] : cases) {
    info.URL = base;
    // The empty method argument is what makes the GET expected below the default.
    auto req = CreateRequest(cv::Context::Background(), info, cv::log::Logger(), "metrics/find", "",
                             std::nullopt, nullptr, nullptr);
    ASSERT_THAT(req, Succeeds()) << base;
    EXPECT_EQ(req->url, want) << base;
    EXPECT_EQ(req->method, "GET") << base;
  }
  // Without a path the URL stays as configured; without params its query string byte for byte.
  info.URL = "http://g/x?b=%7e&a";
  auto req = CreateRequest(cv::Context::Background(), info, cv::log::Logger(), "", "GET",
                           std::nullopt, nullptr, nullptr);
  EXPECT_EQ(req->url, "http://g/x?b=%7e&a");
  const Values none;
  req = CreateRequest(cv::Context::Background(), info, cv::log::Logger(), "", "GET", std::nullopt,
                      &none, nullptr);
  // Params that are present but empty still cause the query to be parsed and encoded again: %7e
  // turns into ~, the bare a gains its equals sign, and the keys are sorted. A null pointer skips
  // all of that.
  EXPECT_EQ(req->url, "http://g/x?a=&b=~");
  req = CreateRequest(cv::Context::Background(), info, cv::log::Logger(), "", "BAD METHOD",
                      std::nullopt, nullptr, nullptr);
  EXPECT_THAT(req, FailsWith(R"(failed to create request: invalid method "BAD METHOD")"));
  EXPECT_TRUE(cv::errsource::IsPluginError(req.error()));
}

TEST(CreateRequest, ABlankInTheConfiguredURLFailsAsAParseErrorOrIsEscaped) {
  DatasourceInfo info;
  info.URL = "http://graphite host:8080";
  auto req = CreateRequest(cv::Context::Background(), info, cv::log::Logger(), "render", "POST",
                           std::nullopt, nullptr, nullptr);
  EXPECT_THAT(
      req, FailsWith(R"(parse "http://graphite host:8080": invalid character " " in host name)"));
  EXPECT_TRUE(cv::errsource::IsDownstreamError(req.error()));

  info.URL = "http://g/my graphite/\xc3\xbc";
  req = CreateRequest(cv::Context::Background(), info, cv::log::Logger(), "render", "POST",
                      std::nullopt, nullptr, nullptr);
  ASSERT_THAT(req, Succeeds());
  EXPECT_EQ(req->url, "http://g/my%20graphite/%C3%BC/render") << "a path may hold a blank, escaped";
}

TEST(EpochToGraphiteTime, TakesTheExactFloorOfBothEnds) {
  using cv::backend::InstantFromMillis;
  // Truncation would turn -1500 ms into -1, but the floor is -2. The years 1570 and 2286 lie
  // outside what 64-bit nanoseconds since 1970 can hold, and the INT64 limits show that no step
  // overflows.
  const std::vector<std::tuple<int64_t, int64_t, std::string, std::string>> cases = {
      {-1500, 1999, "-2", "1"},
      {-12'623'000'000'000, -12'622'999'000'000, "-12623000000", "-12622999000"},  // 1570
      {10'000'000'000'000, 10'000'003'600'000, "10000000000", "10000003600"},      // 2286
      {INT64_MIN, INT64_MAX, "-9223372036854776", "9223372036854775"},
  };
  for (const auto& [from, to, want_from, want_until] : cases) {
    const cv::backend::TimeRange r{InstantFromMillis(from), InstantFromMillis(to)};
    EXPECT_EQ(EpochToGraphiteTime(r), std::make_pair(want_from, want_until)) << from;
  }
}

}  // namespace
}  // namespace graphite
