#include <string>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "graphite/compress.h"
#include "graphite/fake_graphite.h"

namespace graphite {
namespace {

using test::Answer;
using test::FakeGraphite;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// What the sender received, merged into one value. A status of 0 means that no response has
// arrived yet, and `call` relies on that to recognise the first one.
struct Reply {
  int status = 0;
  std::string body;
  cv::backend::ListHeaderMap headers;
};

Reply call(FakeGraphite& g, std::string path, std::string body = "", std::string url = "") {
  cv::backend::CallResourceRequest req;
  req.Path = std::move(path);
  req.Method = body.empty() ? "GET" : "POST";
  req.URL = url.empty() ? req.Path : url;
  req.Body = std::move(body);
  Reply reply;
  cv::backend::CallResourceResponseSenderFunc sender(
      [&](const cv::backend::CallResourceResponse& r) {
        if (reply.status == 0) {
          reply.status = r.Status;
          reply.headers = r.Headers;
        }
        reply.body += r.Body;
        return cv::Ok();
      });
  EXPECT_TRUE(g.ds->CallResource(cv::Context::Background(), req, sender));
  return reply;
}

TEST(Routes, MetricsFindPostsTheQueryAndReencodesTheNodes) {
  FakeGraphite g;
  g.answers["/metrics/find"] = Answer{
      200, R"([{"text":"b","id":"a.b","allowChildren":1,"expandable":1,"leaf":0,"context":{}}])"};
  auto r = call(g, "/metrics/find", R"({"query":"a.*","from":"-6h","until":"now"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"([{"text":"b","id":"a.b","allowChildren":1,"expandable":1,"leaf":0}])");
  ASSERT_THAT(g.requests, SizeIs(1));
  EXPECT_EQ(g.requests[0].method, "POST");
  EXPECT_EQ(g.requests[0].url, "http://graphite.test/metrics/find?from=-6h&until=now");
  EXPECT_EQ(g.requests[0].body, "query=a.%2A");
  EXPECT_EQ(g.requests[0].header.Get("Content-Type"), "application/x-www-form-urlencoded");
}

TEST(Routes, QueryIsRequired) {
  FakeGraphite g;
  for (const char* path : {"/metrics/find", "/metrics/expand"}) {
    for (std::string body : {"", R"({"from":"-1h"})"}) {
      auto r = call(g, path, body);
      EXPECT_EQ(r.status, 400) << path;
      EXPECT_EQ(r.body, R"({"error":"failed to handle resource request: query is required"})")
          << path;
    }
  }
  EXPECT_THAT(g.requests, IsEmpty());
}

TEST(Routes, MetricsExpandListsTheResultsAsNodes) {
  FakeGraphite g;
  g.answers["/metrics/expand"] = Answer{200, R"({"results":["a.b","a.c"]})"};
  auto r = call(g, "/metrics/expand", R"({"query":"a.*"})");
  // Expand returns bare names, so only `text` can be filled; the other node fields keep their zero
  // values.
  EXPECT_EQ(r.body, R"([{"text":"a.b","id":"","allowChildren":0,"expandable":0,"leaf":0},)"
                    R"({"text":"a.c","id":"","allowChildren":0,"expandable":0,"leaf":0}])");
  EXPECT_EQ(g.requests[0].url, "http://graphite.test/metrics/expand?query=a.%2A");
}

TEST(Routes, TagAutocompleteSendsEveryParameter) {
  FakeGraphite g;
  g.answers["/tags/autoComplete/tags"] = Answer{200, R"(["dc","host"])"};
  g.answers["/tags/autoComplete/values"] = Answer{200, "null"};
  // Graphite answers limit=0 with nothing, so no limit leaves the parameter out.
  auto tags = call(g, "/tags/autoComplete/tags", R"({"from":"-1h","until":"now"})");
  EXPECT_EQ(tags.body, R"(["dc","host"])");
  EXPECT_EQ(g.requests[0].url,
            "http://graphite.test/tags/autoComplete/tags?from=-1h&tagPrefix=&until=now");
  call(g, "/tags/autoComplete/values", R"({"tag":"dc","limit":0})");
  EXPECT_EQ(g.requests[1].url,
            "http://graphite.test/tags/autoComplete/values?from=&tag=dc&until=&valuePrefix=");
  g.requests.clear();
  auto values = call(g, "/tags/autoComplete/values",
                     R"({"expr":["a=b","c=d"],"tag":"host","limit":5,"valuePrefix":"w"})");
  EXPECT_EQ(values.body, "null");
  EXPECT_EQ(
      g.requests[0].url,
      "http://graphite.test/tags/autoComplete/values?expr=a%3Db&expr=c%3Dd&from=&limit=5&tag=host"
      "&until=&valuePrefix=w");
}

TEST(Routes, EventsWrapTheListInData) {
  FakeGraphite g;
  g.answers["/events/get_data"] = Answer{200, "[]"};
  auto r = call(g, "/events", R"({"from":"-1d","until":"now"})");
  EXPECT_EQ(r.body, R"({"data":[]})");
  EXPECT_EQ(g.requests[0].url, "http://graphite.test/events/get_data?from=-1d&until=now");
  g.answers["/events/get_data"] =
      Answer{200, R"([{"when":1700000000,"what":"deploy <v2>","tags":["a"],"data":"x","id":3}])"};
  r = call(g, "/events", R"({"from":"-1d","until":"now","tags":"a b"})");
  EXPECT_EQ(
      r.body,
      R"({"data":[{"when":1700000000,"what":"deploy \u003cv2\u003e","tags":["a"],"data":"x"}]})");
  EXPECT_EQ(g.requests[1].url, "http://graphite.test/events/get_data?from=-1d&tags=a+b&until=now");
  // Empty times would match no event; left out, Graphite's defaults apply.
  call(g, "/events", R"({"tags":"a"})");
  EXPECT_EQ(g.requests[2].url, "http://graphite.test/events/get_data?tags=a");
  g.answers["/events/get_data"] = Answer{200, "null"};
  EXPECT_EQ(call(g, "/events").body, R"({"data":null})");
}

// Graphite writes a file name that is not UTF-8 as lone surrogate escapes; one such name must not
// fail the whole answer.
TEST(Routes, LoneSurrogateEscapesReadAsReplacementCharacters) {
  FakeGraphite g;
  const std::string caf = "caf\\udce9";  // as Graphite writes it
  const std::string want = "caf\uFFFD";
  const std::string paired = "\\ud83d\\ude00";
  g.answers["/metrics/find"] =
      Answer{200, R"([{"text":")" + caf + R"(","id":"a.)" + caf + paired + R"("}])"};
  g.answers["/metrics/expand"] = Answer{200, R"({"results":["\ud800x","a\\udce9"]})"};
  g.answers["/tags/autoComplete/tags"] = Answer{200, R"([")" + caf + R"("])"};
  g.answers["/tags/autoComplete/values"] = Answer{200, R"(["\udbff"])"};
  g.answers["/events/get_data"] =
      Answer{200, R"([{"what":")" + caf + R"(","tags":[")" + caf + R"("]}])"};
  g.answers["/version"] = Answer{200, R"(")" + caf + R"(")"};
  EXPECT_EQ(call(g, "/metrics/find", R"({"query":"*"})").body,
            R"([{"text":")" + want + R"(","id":"a.)" + want + "\xf0\x9f\x98\x80" +
                R"(","allowChildren":0,"expandable":0,"leaf":0}])");
  // An escaped backslash before "udce9" is no escape of a surrogate.
  EXPECT_EQ(call(g, "/metrics/expand", R"({"query":"*"})").body,
            "[{\"text\":\"\uFFFDx\",\"id\":\"\",\"allowChildren\":0,\"expandable\":0,\"leaf\":0},"
            R"({"text":"a\\udce9","id":"","allowChildren":0,"expandable":0,"leaf":0}])");
  EXPECT_EQ(call(g, "/tags/autoComplete/tags").body, R"([")" + want + R"("])");
  EXPECT_EQ(call(g, "/tags/autoComplete/values").body, "[\"\uFFFD\"]");
  EXPECT_EQ(call(g, "/events").body, R"({"data":[{"when":0,"what":")" + want + R"(","tags":[")" +
                                         want + R"("],"data":""}]})");
  EXPECT_EQ(call(g, "/version").body, R"(")" + want + R"(")");
}

// A few bytes of answer can stand for a record of sixty; the reply stays within a bound in
// proportion to the answer instead of growing twentyfold.
TEST(Routes, RepliesAreBoundedByTheAnswer) {
  FakeGraphite g;
  std::string empties = "[";
  for (int i = 0; i < 200000; ++i) empties += i ? ",{}" : "{}";
  empties += "]";
  g.answers["/metrics/find"] = Answer{200, empties};
  auto r = call(g, "/metrics/find", R"({"query":"*"})");
  EXPECT_EQ(r.status, 500);
  EXPECT_THAT(r.body,
              HasSubstr("metrics find request failed: reply too large: more than 5848584 bytes, "
                        "8 times the 600001 bytes of Graphite's answer plus 1048576"));
  g.answers["/events/get_data"] = Answer{200, empties};
  EXPECT_THAT(call(g, "/events").body, HasSubstr("events request failed: reply too large"));
  std::string names = R"({"results":[)";
  for (int i = 0; i < 200000; ++i) names += i ? R"(,"")" : R"("")";
  names += "]}";
  g.answers["/metrics/expand"] = Answer{200, names};
  EXPECT_THAT(call(g, "/metrics/expand", R"({"query":"*"})").body,
              HasSubstr("metrics expand request failed: reply too large"));
  // Real answers, whose records carry their names, stay well inside.
  std::string real = "[";
  for (int i = 0; i < 20000; ++i)
    real += fmt::format(
        R"({}{{"text": "n{}", "id": "a.n{}", "allowChildren": 0, "expandable": 0, "leaf": 1, "context": {{}}}})",
        i ? ", " : "", i, i);
  real += "]";
  g.answers["/metrics/find"] = Answer{200, real};
  r = call(g, "/metrics/find", R"({"query":"a.*"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_LT(r.body.size(), real.size());
}

TEST(Routes, VersionIsAJsonText) {
  // Bare text with a newline, a quoted JSON string and padded text must all give the same quoted
  // string.
  for (const char* body : {"1.1.10\n", "\"1.1.10\"", "  1.1.10  "}) {
    FakeGraphite g;
    g.answers["/version"] = Answer{200, body};
    EXPECT_EQ(call(g, "/version").body, "\"1.1.10\"") << body;
  }
}

TEST(Routes, FunctionsPatchesInfinityAndRefusesHtml) {
  FakeGraphite g;
  g.answers["/functions"] =
      Answer{200, R"({"f":{"params":[{"default": Infinity},{"default":Infinity}]}})"};
  auto r = call(g, "/functions");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"f":{"params":[{"default": 1e9999},{"default":Infinity}]}})");
  g.answers["/functions"] = Answer{200, "<html>login</html>"};
  r = call(g, "/functions");
  EXPECT_EQ(r.status, 406);
  EXPECT_EQ(
      r.body,
      R"({"error":"failed to handle resource request: invalid functions response received from Graphite"})");
}

TEST(Routes, GraphiteFailuresAreStatus500WithTheirChain) {
  FakeGraphite g;
  g.answers["/version"] = Answer{404, "nope"};
  auto r = call(g, "/version");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"error":"failed to handle resource request: version request failed: )"
                    R"(failed to parse response: request failed, status: 404"})");
  g.answers["/version"] = Answer{200, "1", {{"Content-Encoding", "compress"}}};
  r = call(g, "/version");
  EXPECT_EQ(
      r.body,
      R"({"error":"failed to handle resource request: version request failed: )"
      R"(failed to parse response: failed to read response: unexpected encoding type compress"})");
  g.answers["/metrics/find"] = Answer{200, R"([{"leaf":"yes"}])"};
  r = call(g, "/metrics/find", R"({"query":"x"})");
  EXPECT_EQ(r.status, 500);
  EXPECT_THAT(r.body, HasSubstr("metrics find request failed: failed to parse response: "
                                "failed to unmarshal response: "));
  g.answers["/functions"] = Answer::Failure(cv::NewError("connection refused"));
  r = call(g, "/functions");
  EXPECT_EQ(r.body, R"({"error":"failed to handle resource request: functions request failed: )"
                    R"(failed to complete request: connection refused"})");
}

TEST(Routes, DecodesCompressedAnswersUnderTheResourceCap) {
  Caps caps;
  caps.resource_response_max_bytes = 2048;
  FakeGraphite g(caps);
  g.answers["/tags/autoComplete/tags"] =
      Answer{200, test::GzipOf(R"(["x"])"), {{"Content-Encoding", "gzip"}}};
  EXPECT_EQ(call(g, "/tags/autoComplete/tags").body, R"(["x"])");
  g.answers["/version"] =
      Answer{200, test::GzipOf(std::string(4096, ' ')), {{"Content-Encoding", "gzip"}}};
  EXPECT_THAT(call(g, "/version").body,
              HasSubstr("resource response from Graphite exceeded 2048 bytes"));
}

TEST(Routes, RequestBodiesAreBoundedAndDecoded) {
  Caps caps;
  caps.resource_request_max_bytes = 1024;
  FakeGraphite g(caps);
  g.answers["/metrics/find"] = Answer{200, "[]"};
  std::string exact = R"({"query":"a"})";
  exact.append(1024 - exact.size(), ' ');
  EXPECT_EQ(call(g, "/metrics/find", exact).status, 200);
  auto r = call(g, "/metrics/find", exact + " ");
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.body, R"({"error":"request body exceeded 1024 bytes"})");
  r = call(g, "/metrics/find", "not json");
  EXPECT_EQ(r.status, 400);
  EXPECT_THAT(
      r.body,
      HasSubstr(R"({"error":"failed to parse request body: unexpected error invalid JSON: )"));
  r = call(g, "/metrics/find", R"({"query":5})");
  EXPECT_EQ(r.status, 400);
  EXPECT_THAT(r.body, HasSubstr("unexpected error cannot decode number"));
}

TEST(Routes, UnknownAndUncleanPaths) {
  FakeGraphite g;
  // A trailing slash is not cleaned away; the path simply matches no route.
  auto r = call(g, "/metrics/find/");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "404 page not found\n");
  r = call(g, "/nothing");
  EXPECT_EQ(r.status, 404);
  // Doubled slashes and `.` segments lead to a redirect to the cleaned path, and the query string
  // is carried over from the URL.
  r = call(g, "//metrics/./find", "", "//metrics/./find?x=1");
  EXPECT_EQ(r.status, 301);
  EXPECT_THAT(r.headers["Location"], ElementsAre("/metrics/find?x=1"));
  EXPECT_THAT(g.requests, IsEmpty());
}

}  // namespace
}  // namespace graphite
