/*
 * Runs the data source against FakeGraphite, which gives canned answers by path or by request body
 * and records the requests and log lines, so a test can check what was sent as well as what came
 * back. The query tests pin which ref ids get an entry and how a failure is reported.
 * ReadRenderAnswer is also called directly, with a body that arrives in small pieces, and its
 * frames are compared with those of a plain parse. Health checks and admission go through the same
 * fake.
 */
#include "graphite/datasource.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <simdjson.h>
#include <span>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backend/convert.h"
#include "data/arrow.h"
#include "errsource/errsource.h"
#include "graphite/fake_graphite.h"
#include "support/matchers.h"

namespace graphite {
namespace {

using namespace std::chrono_literals;
using cv::test::FailsWith;
using test::Answer;
using test::FakeGraphite;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using ::testing::StartsWith;

// The range is 100 s to 200 s and is the same for every query, so the tests differ only in ref id
// and JSON.
cv::backend::DataQuery query(std::string ref_id, std::string json) {
  cv::backend::DataQuery q;
  q.RefID = std::move(ref_id);
  q.MaxDataPoints = 100;
  q.TimeRange = {cv::backend::Instant(100s), cv::backend::Instant(200s)};
  q.JSON = std::move(json);
  return q;
}

cv::backend::QueryDataRequest request(std::vector<cv::backend::DataQuery> queries) {
  cv::backend::QueryDataRequest r;
  r.PluginContext.OrgID = 1;
  r.Queries = std::move(queries);
  return r;
}

// The ref ids that got an entry, in the order the response map iterates them.
std::vector<std::string> keys(const cv::backend::QueryDataResponse& r) {
  std::vector<std::string> out;
  for (const auto& [k, v] : *r.responses) out.push_back(k);
  return out;
}

// Three shapes of series: one with a point, one with no points and one whose only value is null.
// Each of them must still give a frame.
constexpr const char* kThreeSeries =
    R"([{"target":"a","datapoints":[[1,100]]},{"target":"b","datapoints":[]},{"target":"c","datapoints":[[null,100]]}])";

// An empty request fails the call itself, whereas the failures in the tests below arrive as
// entries in a successful response.
TEST(QueryData, FailsAsACallWithoutQueries) {
  FakeGraphite g;
  EXPECT_THAT(g.ds->QueryData(cv::Context::Background(), request({})),
              FailsWith("query contains no queries"));
}

// C has a blank target: it gets no entry and sends no request, so three queries lead to two
// requests and the keys A and B. The only trace of C is one warning in the log.
TEST(QueryData, FilesFramesUnderTheirRefIds) {
  FakeGraphite g;
  g.answers["/render"] = Answer{200, kThreeSeries};
  auto r = g.ds->QueryData(cv::Context::Background(), request({query("A", R"({"target":"a.*"})"),
                                                               query("B", R"({"target":"b"})"),
                                                               query("C", R"({"target":" "})")}));
  ASSERT_TRUE(r);
  EXPECT_THAT(keys(*r), ElementsAre("A", "B"));
  ASSERT_TRUE(r->responses->at("A").frames);
  EXPECT_THAT(*r->responses->at("A").frames, SizeIs(3));
  // The third series has nothing but a null value, yet its frame keeps the name: fields[1] is the
  // field that carries the display name.
  EXPECT_EQ((*r->responses->at("A").frames)[2]->fields[1].config->display_name_from_ds, "c");
  EXPECT_THAT(g.requests, SizeIs(2));
  // Counted instead of merely found, so that a warning for A or B, or a second one for C, fails
  // the test.
  int warnings = 0;
  for (const auto& line : g.LogLines()) {
    if (line.find("Found query models without targets") == std::string::npos) continue;
    ++warnings;
    EXPECT_THAT(line, HasSubstr(R"(Query: {\"queryType\":\"\",\"target\":\" \"} has no target)"));
  }
  EXPECT_EQ(warnings, 1);
}

// When no query has a target, the single error is filed under the fixed key A, though the queries
// were called X and Y. A caller that looks up its own ref id won't find it.
TEST(QueryData, AllQueriesWithoutTargetGiveOneEntryA) {
  FakeGraphite g;
  auto r = g.ds->QueryData(cv::Context::Background(),
                           request({query("X", R"({})"), query("Y", R"({"target":""})")}));
  ASSERT_TRUE(r);
  EXPECT_THAT(keys(*r), ElementsAre("A"));
  const auto& a = r->responses->at("A");
  EXPECT_EQ(a.error->Text(), "no query target found");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.error_source, "downstream");
  EXPECT_THAT(g.requests, IsEmpty());
}

// B's target is a number where a string is expected. All queries are decoded before the first is
// sent, so the valid A is neither requested nor reported.
TEST(QueryData, APreparationFailureEndsTheRunBeforeAnyRequest) {
  FakeGraphite g;
  g.answers["/render"] = Answer{200, kThreeSeries};
  auto r =
      g.ds->QueryData(cv::Context::Background(),
                      request({query("A", R"({"target":"a"})"), query("B", R"({"target":1})")}));
  EXPECT_THAT(keys(*r), ElementsAre("B"));
  EXPECT_THAT(r->responses->at("B").error->Text(),
              StartsWith("failed to decode the Graphite query: "));
  EXPECT_EQ(r->responses->at("B").error_source, "plugin");
  EXPECT_THAT(g.requests, IsEmpty());
}

// Each row gives one answer to both queries and checks the text, status and error source of the
// one entry left.
TEST(QueryData, ASendingFailureKeepsOnlyTheFailingEntry) {
  struct Case {
    Answer answer;
    std::string error;
    int status;
    std::string source;
  };
  // HTTP failures keep Graphite's status, while a 200 that can't be parsed and a failed connection
  // leave it at 0. A 413 is blamed on the plugin, the other HTTP errors here on downstream. A page
  // with both a heading and a paragraph is reduced to their text, "Error\nDetails"; the page with
  // a paragraph alone is passed on with its tags.
  const Case cases[] = {
      {{500, "boom"}, "request failed with error: boom", 500, "downstream"},
      {{404, "<body><p>x</p></body>"},
       "request failed with error: <body><p>x</p></body>",
       404,
       "downstream"},
      {{413, "too big"}, "request failed with error: too big", 413, "plugin"},
      {{500, "<body><h1>Error</h1><p>Details</p></body>"},
       "request failed with error: Error\nDetails",
       500,
       "downstream"},
      {{200, R"([{"target":"t","datapoints":[["2",1]]}])"}, "series 0: datapoints[0]", 0, "plugin"},
      {{200, R"([{"target":"t","datapoints":[[2,null]]}])"},
       "failed to parse data point timestamp",
       0,
       ""},
      {Answer::Failure(cv::NewError("dial tcp: connection refused")),
       "dial tcp: connection refused", 0, "downstream"},
  };
  for (const Case& c : cases) {
    FakeGraphite g;
    g.answers["/render"] = c.answer;
    // B sorts after A, so A has already succeeded when B fails.
    auto r = g.ds->QueryData(cv::Context::Background(), request({query("A", R"({"target":"a"})"),
                                                                 query("B", R"({"target":"b"})")}));
    if (c.answer.status == 200 || c.answer.error) {
      // Every query meets the same answer: the first one fails.
      EXPECT_THAT(keys(*r), ElementsAre("A")) << c.error;
    } else {
      // For an HTTP error just the number of entries is pinned, not which query it belongs to.
      // That is why the entry is taken with begin() below and not looked up by ref id.
      EXPECT_THAT(keys(*r), SizeIs(1)) << c.error;
    }
    const auto& entry = r->responses->begin()->second;
    ASSERT_TRUE(entry.error) << c.error;
    EXPECT_THAT(entry.error->Text(), HasSubstr(c.error));
    EXPECT_EQ(entry.status, c.status) << c.error;
    EXPECT_EQ(entry.error_source, c.source) << c.error;
    EXPECT_FALSE(entry.frames) << c.error;
  }
}

TEST(QueryData, AFailureDiscardsTheFramesOfEarlierQueries) {
  FakeGraphite g;
  g.answers["/render"] = Answer{200, kThreeSeries};
  // Picks the answer by text in the request body, so A gets the good answer and B the 500 although
  // both post to /render.
  g.by_body = {{"target=b", Answer{500, "boom"}}};
  auto r =
      g.ds->QueryData(cv::Context::Background(),
                      request({query("A", R"({"target":"a"})"), query("B", R"({"target":"b"})")}));
  EXPECT_THAT(g.requests, SizeIs(2));
  // A was answered with three valid series, yet its entry is gone: one failing query makes the
  // whole response an error.
  EXPECT_THAT(keys(*r), ElementsAre("B"));
  EXPECT_EQ(r->responses->at("B").status, 500);
  EXPECT_EQ(r->responses->at("B").error_source, "downstream");
}

// A URL without a scheme doesn't stop the instance from being created. The error shows up when the
// client is first used, here by the health check, with the address it tried to reach.
TEST(NewDatasource, ReportsTheClientErrorOfAnUnusableUrl) {
  cv::backend::DataSourceInstanceSettings settings;
  settings.ID = 3;
  settings.URL = "graphite-without-scheme";
  auto instance = NewDatasource(cv::Context::Background(), settings);
  ASSERT_TRUE(instance) << instance.error().Text();
  // The factory returns a base type; the cast gives null for any other class, which the next line
  // catches before ds is used.
  auto* ds = dynamic_cast<DataSource*>(instance->get());
  ASSERT_NE(ds, nullptr);
  EXPECT_EQ(ds->info().Id, 3);
  auto r = ds->CheckHealth(cv::Context::Background(), {});
  EXPECT_EQ(r->Status, cv::backend::HealthStatus::Error);
  EXPECT_THAT(r->JSONDetails, HasSubstr("graphite-without-scheme/render"));
}

// Two queries named A collapse into one before sending, and the later one wins. An empty list of
// series then leaves no entry at all, not an entry with zero frames.
TEST(QueryData, SameRefIdSendsOnlyTheLaterQueryAndEmptyAnswersGiveNoEntry) {
  FakeGraphite g;
  g.answers["/render"] = Answer{200, "[]"};
  auto r = g.ds->QueryData(
      cv::Context::Background(),
      request({query("A", R"({"target":"first"})"), query("A", R"({"target":"second"})")}));
  ASSERT_THAT(g.requests, SizeIs(1));
  EXPECT_THAT(g.requests[0].body, HasSubstr("target=second"));
  EXPECT_THAT(keys(*r), IsEmpty());
}

TEST(ToDataFrames, AcceptsABodyOfExactlyTheCap) {
  Caps caps;
  caps.render_response_max_bytes = 1024;
  std::string exact = R"([{"target":"t","datapoints":[]}])";
  // Blanks after a JSON document are legal, so padding changes the size alone: 32 bytes of JSON
  // and 992 blanks make 1024. One more blank is over the cap, which shows that the limit is
  // inclusive.
  exact.append(1024 - exact.size(), ' ');
  for (const auto& [body, ok] : {std::pair{exact, true}, std::pair{exact + " ", false}}) {
    // The caps are handed over at construction, so each body gets a new fake.
    FakeGraphite g(caps);
    g.answers["/render"] = Answer{200, body};
    auto r = g.ds->QueryData(cv::Context::Background(), request({query("A", R"({"target":"t"})")}));
    const auto& entry = r->responses->at("A");
    if (ok) {
      // The streamed text is evaluated only when the expectation fails, that is, when there is an
      // error to read.
      EXPECT_FALSE(entry.error) << entry.error->Text();
    } else {
      ASSERT_TRUE(entry.error);
      EXPECT_EQ(entry.error->Text(), "response from Graphite /render exceeded 1024 bytes");
      EXPECT_EQ(entry.error_source, "downstream");
    }
  }
}

// A body that arrives a few bytes at a time and may fail after some of them.
class TrickleBody final : public cv::httpclient::BodyReader {
 public:
  // The default fail_at is the largest size_t, which the position can't reach, so such a body
  // never fails.
  TrickleBody(std::string data, size_t step, size_t fail_at = std::string::npos)
      : data_(std::move(data)), step_(step), fail_at_(fail_at) {}
  cv::Result<size_t> Read(const cv::Context&, std::span<char> out) override {
    // Tested before copying, so the failure comes on the read after the position reaches fail_at,
    // and the bytes up to there have been delivered.
    if (at_ >= fail_at_) return cv::Unexpected(cv::NewError("connection reset"));
    // Never more than the caller's buffer, the step or what is left. At the end of the data this
    // is 0, which tells the reader that the body is complete.
    const size_t n = std::min({out.size(), step_, data_.size() - at_});
    std::memcpy(out.data(), data_.data() + at_, n);
    at_ += n;
    return n;
  }
  void Close() override {}

 private:
  std::string data_;
  size_t step_, fail_at_, at_ = 0;
};

// Frames are compared through their Arrow serialization, which covers fields, values and metadata
// in one comparison. A marshalling error becomes the only element, so its text appears in the
// failed expectation.
std::vector<std::string> arrowFiles(const cv::data::Frames& frames) {
  auto files = cv::data::MarshalArrow(frames);
  return files ? *files : std::vector<std::string>{files.error().Text()};
}

TEST(ReadRenderAnswer, ParsesWhileTheBodyArrivesUnderTheSameLimitAndErrors) {
  FakeGraphite g;
  const std::string body = kThreeSeries;
  // The ref id in the context is what makes ReadRenderAnswer parse while it reads; the last check
  // of this test leaves it out and gets no early result.
  const cv::Context ctx = cv::Context::Background().WithValue<RenderRefIdKey>("A");
  auto respond = [&](int status, size_t step, int64_t length, size_t fail_at = std::string::npos) {
    cv::httpclient::Response resp;
    resp.status_code = status;
    resp.content_length = length;
    resp.body = std::make_unique<TrickleBody>(body, step, fail_at);
    return resp;
  };
  std::string whole = body;
  // simdjson may read up to SIMDJSON_PADDING bytes past the end of its input, so the string must
  // own that much spare capacity before it is parsed.
  whole.reserve(whole.size() + simdjson::SIMDJSON_PADDING);
  const auto expected = arrowFiles(ParseRenderBody(whole, "A").frames);
  // The announced length right, unknown, and too short.
  for (const int64_t length : {static_cast<int64_t>(body.size()), int64_t{-1}, int64_t{10}}) {
    // One byte at a time splits every token, 7 splits them at shifting places, and the full size
    // delivers everything at once. With three lengths that makes nine runs that must all give the
    // same frames.
    for (const size_t step : {size_t{1}, size_t{7}, body.size()}) {
      auto resp = respond(200, step, length);
      RenderAnswer answer = ReadRenderAnswer(ctx, resp, 1 << 20, g.ds->logger());
      ASSERT_TRUE(answer.body) << answer.body.error().Text();
      EXPECT_EQ(*answer.body, body);
      // The body must keep room for simdjson's padding, since a later query may parse it again in
      // place.
      EXPECT_GE(answer.body->capacity() - answer.body->size(), simdjson::SIMDJSON_PADDING);
      ASSERT_NE(answer.early, nullptr);
      auto frames = g.ds->FramesFromAnswer(ctx, answer, "A");
      ASSERT_TRUE(frames) << frames.error().Text();
      EXPECT_EQ(arrowFiles(*frames), expected) << length << " " << step;
      // Taken once: a second query of the same answer parses the body itself.
      auto again = g.ds->FramesFromAnswer(ctx, answer, "A");
      ASSERT_TRUE(again);
      EXPECT_EQ(arrowFiles(*again), expected);
    }
  }
  // The length is given as unknown, so the cap has to be enforced on the bytes received: one byte
  // below the body's size fails, the exact size passes.
  for (const size_t cap : {body.size() - 1, body.size()}) {
    auto resp = respond(200, 7, -1);
    RenderAnswer answer = ReadRenderAnswer(ctx, resp, static_cast<int64_t>(cap), g.ds->logger());
    if (cap == body.size()) {
      EXPECT_TRUE(answer.body);
    } else {
      ASSERT_FALSE(answer.body);
      EXPECT_EQ(answer.body.error().Text(),
                fmt::format("response from Graphite /render exceeded {} bytes", cap));
      EXPECT_TRUE(cv::errsource::IsDownstreamError(answer.body.error()));
    }
  }
  // Past its first MiB a body is received on a thread of its own, with the same answer.
  std::string big = "[";
  // 300 series of 500 points give about 2.3 MB, which is past the first MiB but below the 8 MiB
  // cap used here.
  for (int s = 0; s < 300; ++s) {
    big += fmt::format(R"({}{{"target":"s{}","datapoints":[)", s ? "," : "", s);
    for (int i = 0; i < 500; ++i) big += fmt::format("{}[{}.25, {}]", i ? "," : "", i, 60 * i);
    big += "]}";
  }
  big += "]";
  for (const int64_t length : {static_cast<int64_t>(big.size()), int64_t{-1}}) {
    cv::httpclient::Response resp;
    resp.status_code = 200;
    resp.content_length = length;
    resp.body = std::make_unique<TrickleBody>(big, 65536, std::string::npos);
    RenderAnswer answer = ReadRenderAnswer(ctx, resp, 8 << 20, g.ds->logger());
    ASSERT_TRUE(answer.body) << answer.body.error().Text();
    EXPECT_EQ(*answer.body, big);
    ASSERT_NE(answer.early, nullptr);
    auto frames = g.ds->FramesFromAnswer(ctx, answer, "A");
    ASSERT_TRUE(frames) << frames.error().Text();
    // Copied and then reserved, because the reference parse needs its own padded string.
    std::string padded = big;
    padded.reserve(big.size() + simdjson::SIMDJSON_PADDING);
    EXPECT_EQ(arrowFiles(*frames), arrowFiles(ParseRenderBody(padded, "A").frames)) << length;
  }
  // With steps of 7 and a failure at 20, three reads bring the position to 21 and the fourth
  // fails. The data already received is dropped and the connection's error is returned, marked as
  // downstream.
  auto cut = respond(200, 7, -1, 20);
  RenderAnswer failed = ReadRenderAnswer(ctx, cut, 1 << 20, g.ds->logger());
  ASSERT_FALSE(failed.body);
  EXPECT_EQ(failed.body.error().Text(), "connection reset");
  EXPECT_TRUE(cv::errsource::IsDownstreamError(failed.body.error()));
  // An error page, or a reader without a query to parse for, is only read.
  auto error_page = respond(500, 7, -1);
  EXPECT_EQ(ReadRenderAnswer(ctx, error_page, 1 << 20, g.ds->logger()).early, nullptr);
  auto plain = respond(200, 7, -1);
  EXPECT_EQ(ReadRenderAnswer(cv::Context::Background(), plain, 1 << 20, g.ds->logger()).early,
            nullptr);
}

TEST(ToDataFrames, LogsAtMostAFewKiBOfABody) {
  FakeGraphite g;
  // A 500, so that the body goes through the logging of failed requests. The line must stay under
  // 12288 bytes and still state the full size of 1048576.
  g.answers["/render"] = Answer{500, std::string(1 << 20, 'x')};
  auto r = g.ds->QueryData(cv::Context::Background(), request({query("A", R"({"target":"t"})")}));
  // Without this flag the test would pass if the message were never logged.
  bool seen = false;
  for (const auto& line : g.LogLines()) {
    if (line.find("\"Request failed\"") == std::string::npos) continue;
    seen = true;
    EXPECT_LT(line.size(), 3u * 4096);
    EXPECT_THAT(line, HasSubstr("1048576 bytes in all"));
  }
  EXPECT_TRUE(seen);
}

// A healthy answer leaves the details empty; a failure puts Graphite's text into a small JSON
// object.
TEST(CheckHealth, ReportsSuccessAndReadableFailures) {
  FakeGraphite g;
  g.answers["/render"] = Answer{200, "[]"};
  auto ok = g.ds->CheckHealth(cv::Context::Background(), {});
  EXPECT_EQ(ok->Status, cv::backend::HealthStatus::Ok);
  EXPECT_EQ(ok->Message, "Successfully connected to Graphite");
  EXPECT_EQ(ok->JSONDetails, "");
  ASSERT_THAT(g.requests, SizeIs(1));
  // The probe is an ordinary render request for constantLine(100), with the parentheses
  // percent-encoded in the form body, so it needs no metric to exist on the server.
  EXPECT_THAT(g.requests[0].body, HasSubstr("maxDataPoints=100&target=constantLine%28100%29"));

  const std::pair<Answer, std::string> failures[] = {
      {{404, "no \"render\" here"},
       R"({"verboseMessage": "request failed with error: no \"render\" here" })"},
      {{500, "tab\there\x01"},
       R"({"verboseMessage": "request failed with error: tab\there\u0001" })"},
  };
  for (const auto& [answer, details] : failures) {
    FakeGraphite f;
    f.answers["/render"] = answer;
    auto r = f.ds->CheckHealth(cv::Context::Background(), {});
    EXPECT_EQ(r->Status, cv::backend::HealthStatus::Error);
    EXPECT_EQ(r->Message, "Graphite health check failed. See details below");
    EXPECT_EQ(r->JSONDetails, details);
    // Parsing the details proves that the escaping holds as JSON and doesn't merely match the
    // expected text.
    simdjson::dom::parser p;
    EXPECT_EQ(p.parse(r->JSONDetails).error(), simdjson::SUCCESS) << r->JSONDetails;
  }
}

// Without settings the object bytes stay empty, which is how the "missing datasource settings"
// case is made. The kind and group default to the accepted ones, so a row names just what it
// changes.
cv::backend::AdmissionRequest admission(std::optional<cv::backend::DataSourceInstanceSettings> s,
                                        std::string kind = "DataSourceInstanceSettings",
                                        std::string group = "corvane-plugin-sdk") {
  cv::backend::AdmissionRequest r;
  r.Kind = {group, "v0alpha1", kind};
  if (s) r.ObjectBytes = *cv::backend::DataSourceInstanceSettingsToProtoBytes(s);
  return r;
}

TEST(Admission, ChecksKindVersionAndUrl) {
  FakeGraphite g;
  cv::backend::DataSourceInstanceSettings s;
  s.URL = "http://g";
  s.Name = "graphite";
  s.APIVersion = "v0alpha1";
  struct Case {
    cv::backend::AdmissionRequest req;
    std::optional<std::string> rejection;
  };
  // Edits a copy, so no row alters the settings that the other rows use.
  auto with = [&](auto edit) {
    auto copy = s;
    edit(copy);
    return copy;
  };
  // The kind decides whether the payload is looked at: the right kind in another group is
  // accepted, while kind "Other" is refused even with valid bytes. An empty API version passes,
  // but a different one is refused.
  const Case cases[] = {
      {admission(s), std::nullopt},
      {admission(with([](auto& c) { c.APIVersion = ""; })), std::nullopt},
      {admission(s, "DataSourceInstanceSettings", "other.group"), std::nullopt},
      {admission(with([](auto& c) { c.APIVersion = "v0beta1"; })),
       "expected apiVersion: v0alpha1, found: v0beta1"},
      {admission(with([](auto& c) { c.URL = ""; })), "missing URL value"},
      {admission(std::nullopt), "missing datasource settings"},
      {admission(s, "Other", "other.group"),
       "expected DataSourceInstanceSettings protobuf payload"},
  };
  // Mutation and validation get the same request and must agree on the verdict and the message, or
  // an object could pass one step and be refused by the other.
  for (const Case& c : cases) {
    auto m = g.ds->MutateAdmission(cv::Context::Background(), c.req);
    auto v = g.ds->ValidateAdmission(cv::Context::Background(), c.req);
    ASSERT_TRUE(m && v);
    EXPECT_EQ(m->Allowed, !c.rejection);
    EXPECT_EQ(v->Allowed, m->Allowed);
    if (c.rejection) {
      ASSERT_TRUE(m->Result);
      EXPECT_EQ(m->Result->Message, *c.rejection);
      EXPECT_EQ(m->Result->Status, "Failure");
      EXPECT_EQ(m->Result->Reason, "BadRequest");
      EXPECT_EQ(m->Result->Code, 400);
      EXPECT_EQ(v->Result->Message, *c.rejection);
    } else {
      EXPECT_FALSE(m->Result);
      // An accepted object must survive the mutation: its bytes are decoded again and still hold
      // the URL and name that went in.
      auto back = cv::backend::DataSourceInstanceSettingsFromProto(m->ObjectBytes, "");
      ASSERT_TRUE(back && *back);
      EXPECT_EQ((*back)->URL, "http://g");
      EXPECT_EQ((*back)->Name, "graphite");
    }
  }
  // Bytes that don't decode as settings fail the call itself. That differs from the rows above,
  // where the call succeeds and the response says that the object isn't allowed.
  auto broken = admission(std::nullopt);
  broken.ObjectBytes = "\xff\xff\xff";
  EXPECT_FALSE(g.ds->MutateAdmission(cv::Context::Background(), broken));
  EXPECT_THAT(g.ds->ConvertObjects(cv::Context::Background(), {}), FailsWith("not implemented"));
}

}  // namespace
}  // namespace graphite
