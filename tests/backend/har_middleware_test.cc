/*
 * Runs queries through a handler chain that holds the HAR capture middleware and checks what it
 * adds to the answer. A Fixture supplies the chain, a local server and a fake data source; a test
 * adjusts the fake or the request count, then calls the chain. The archive returns as JSON text
 * inside the custom metadata of an extra frame, so the checks parse twice: the metadata first,
 * then the document under its "/har" member. Settings must be in place before the call, because
 * the fake reads them while it runs.
 */
#include "backend/har_middleware.h"

#include <simdjson.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backend/error_source.h"
#include "backend/fake_handler.h"
#include "backend/forward_middlewares.h"
#include "backend/middleware_handler.h"
#include "har/capture.h"
#include "har/har_json.h"
#include "httpclient/client.h"
#include "support/matchers.h"
#include "support/test_servers.h"

namespace cv::backend {
namespace {

using cv::test::RawServer;
using test::Succeeds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using namespace har::testing;

// A data source stand-in: each call makes `requests` real HTTP requests to a local server through
// a client that forwards the call's headers (as the Graphite client does), then answers the
// frame "A" (or fails with `fake->fail`).
struct Fixture {
  RawServer server{[](int fd) {
    if (!RawServer::readHead(fd)) return;
    RawServer::sendAll(fd,
                       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
                       "Connection: close\r\n\r\n[]");
  }};
  httpclient::ClientPtr client = [] {
    httpclient::Options options;
    options.ForwardHTTPHeaders = true;
    return *httpclient::New(options);
  }();
  log::MemorySink sink;
  std::shared_ptr<testing::FakeHandler> fake = std::make_shared<testing::FakeHandler>();
  // Members are initialised in declaration order, so `fake` and `sink` have to stay above `chain`,
  // whose initialiser uses both. The sink is wired to the capture middleware alone, so a line
  // found in it was logged through that middleware's logger.
  std::shared_ptr<Handler> chain = *HandlerFromMiddlewares(
      fake, {NewHeaderMiddleware(), NewAlertForwarderMiddleware(),
             NewHARCaptureMiddleware(log::NewLogger(sink)), NewErrorSourceMiddleware()});
  // Read when the fake is called, not when it is built, so a test can change it after
  // construction.
  int requests = 2;
  std::vector<std::string> read_bodies;

  Fixture() {
    auto own = std::make_shared<data::Frame>("own");
    fake->query_response.responses.emplace();
    fake->query_response.responses->emplace("A", DataResponse{.frames = data::Frames{own}});
    // The callback keeps `this`, so a Fixture must not be copied or moved once built.
    fake->on_call = [this](const Context& ctx) {
      for (int i = 0; i < requests; ++i) {
        httpclient::Request req;
        // Token gives the redaction something to remove and `n` tells the requests apart: with i =
        // 1 the URL ends in "Token=t0ps3cret&n=1" and is expected as "Token=REDACTED&n=1".
        req.url = server.url("/render?target=a.b&Token=t0ps3cret&n=" + std::to_string(i));
        auto resp = client->Do(ctx, std::move(req));
        ASSERT_THAT(resp, Succeeds());
        std::string body;
        ASSERT_THAT(httpclient::ReadAll(ctx, *resp->body, body, 1024), Succeeds());
        resp->body->Close();
        read_bodies.push_back(body);
      }
    };
  }

  // nullopt is a request with no header map at all, as distinct from an empty one. The uid becomes
  // the tail of the capture's refID: "ds1" gives "__har__ds1", an empty uid gives "__har__".
  static QueryDataRequest request(std::optional<StringHeaderMap> headers, std::string uid = "ds1") {
    QueryDataRequest req;
    req.Headers = std::move(headers);
    DataSourceInstanceSettings settings;
    settings.UID = std::move(uid);
    req.PluginContext.DataSourceInstanceSettings = settings;
    DataQuery query;
    query.RefID = "A";
    req.Queries.push_back(query);
    return req;
  }
};

StringHeaderMap captureHeaders() {
  return {{"X-Corvane-HAR-Capture", "true"}, {"Authorization", "Bearer host-s3cret"}};
}

// The custom metadata of the capture answer's only frame, which must have no fields.
std::string captureMeta(const QueryDataResponse& resp, const std::string& ref_id) {
  const DataResponse& capture = resp.responses->at(ref_id);
  EXPECT_TRUE(capture.frames.has_value());
  if (!capture.frames || capture.frames->size() != 1) return "";
  const data::Frame& frame = *capture.frames->front();
  EXPECT_EQ(frame.name, ref_id);
  EXPECT_THAT(frame.fields, IsEmpty());
  return frame.meta ? frame.meta->custom : "";
}

TEST(HARCaptureMiddleware, AnswersTheArchiveBesidesTheQuerysOwnFrames) {
  Fixture f;
  auto got = f.chain->QueryData(Context::Background(), Fixture::request(captureHeaders()));
  ASSERT_THAT(got, Succeeds());
  EXPECT_THAT(f.read_bodies, ElementsAre("[]", "[]")) << "the data source reads its bodies";
  ASSERT_EQ(got->responses->size(), 2u);
  EXPECT_EQ(got->responses->at("A").frames->front()->name, "own");

  // A simdjson element points into its parser's document, and another parse with the same parser
  // invalidates it, so the inner document gets a parser of its own.
  simdjson::dom::parser parser;
  const std::string meta = captureMeta(*got, "__har__ds1");
  simdjson::dom::element custom = ParseHAR(parser, meta);
  EXPECT_EQ(Text(custom, "/queryError"), "<missing>");
  const std::string doc = Text(custom, "/har");
  // This substring ends both planted values, "t0ps3cret" and "host-s3cret", so one check covers
  // the URL and the header together.
  EXPECT_THAT(doc, Not(HasSubstr("s3cret")));
  simdjson::dom::parser har_parser;
  simdjson::dom::element root = ParseHAR(har_parser, doc);
  EXPECT_EQ(Text(root, "/log/version"), "1.2");
  auto entries = Entries(root);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_THAT(Text(At(entries, 1), "/request/url"), HasSubstr("Token=REDACTED&n=1"));
  EXPECT_THAT(doc, HasSubstr(R"({"name":"Authorization","value":"REDACTED"})"))
      << "the forwarded Authorization header is captured, and redacted";
}

TEST(HARCaptureMiddleware, OnlyTheExactHeaderSwitchesItOn) {
  // Name and value are both compared with case: "True", "1", a lower-case name and a prefixed name
  // must leave capture off.
  const std::optional<StringHeaderMap> off[] = {
      std::nullopt,
      StringHeaderMap{},
      StringHeaderMap{{"X-Corvane-HAR-Capture", "True"}},
      StringHeaderMap{{"X-Corvane-HAR-Capture", "1"}},
      StringHeaderMap{{"x-corvane-har-capture", "true"}},
      StringHeaderMap{{"http_X-Corvane-HAR-Capture", "true"}},
  };
  for (const auto& headers : off) {
    // A new Fixture per case, with one real request, so that a capture wrongly switched on would
    // have something to show as a second answer.
    Fixture f;
    f.requests = 1;
    auto got = f.chain->QueryData(Context::Background(), Fixture::request(headers));
    ASSERT_THAT(got, Succeeds());
    EXPECT_EQ(got->responses->size(), 1u)
        << (headers && !headers->empty() ? headers->begin()->first + "=" + headers->begin()->second
                                         : "none");
  }
}

TEST(HARCaptureMiddleware, AFailingQueryAnswersItsErrorInTheCapture) {
  Fixture f;
  f.fake->fail = NewError("render failed: boom");
  // The fake makes its two requests before it fails, which is why entries are still expected
  // below. The empty uid yields the bare refID "__har__".
  auto got = f.chain->QueryData(Context::Background(), Fixture::request(captureHeaders(), ""));
  // The error moves from the call's result into the capture answer, since a failed call could not
  // carry the archive.
  ASSERT_THAT(got, Succeeds()) << "no call error";
  ASSERT_EQ(got->responses->size(), 1u);
  const DataResponse& capture = got->responses->at("__har__");
  ASSERT_TRUE(capture.error.has_value());
  EXPECT_EQ(capture.error->Text(), "render failed: boom");
  simdjson::dom::parser parser;
  simdjson::dom::element custom = ParseHAR(parser, captureMeta(*got, "__har__"));
  EXPECT_EQ(Text(custom, "/queryError"), "render failed: boom");
  simdjson::dom::parser har_parser;
  EXPECT_EQ(Entries(ParseHAR(har_parser, Text(custom, "/har"))).size(), 2u);
}

TEST(HARCaptureMiddleware, NothingRecordedLeavesTheAnswerAsItIs) {
  Fixture f;
  // With no entries the middleware adds no frame, and a failure stays a call error instead of
  // moving into a capture answer as in the test above.
  f.requests = 0;
  auto got = f.chain->QueryData(Context::Background(), Fixture::request(captureHeaders()));
  ASSERT_THAT(got, Succeeds());
  EXPECT_EQ(got->responses->size(), 1u);

  f.fake->fail = NewError("no data");
  EXPECT_THAT(f.chain->QueryData(Context::Background(), Fixture::request(captureHeaders())),
              test::FailsWith("no data"));
}

TEST(HARCaptureMiddleware, ReportedStatementsAreCapturedToo) {
  Fixture f;
  f.requests = 0;
  f.fake->on_call = [](const Context& ctx) {
    har::QueryRecorder* recorder = har::QueryRecorderFromContext(ctx);
    ASSERT_NE(recorder, nullptr);
    har::Interaction statement;
    statement.Kind = "sql.query";
    statement.Statement = "SELECT 1";
    recorder->Record(statement);
  };
  auto got = f.chain->QueryData(Context::Background(), Fixture::request(captureHeaders()));
  ASSERT_THAT(got, Succeeds());
  simdjson::dom::parser parser;
  simdjson::dom::parser har_parser;
  auto entries = Entries(
      ParseHAR(har_parser, Text(ParseHAR(parser, captureMeta(*got, "__har__ds1")), "/har")));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(Text(At(entries, 0), "/request/method"), "QUERY");
}

TEST(HARCaptureMiddleware, ARealAnswerUnderTheReservedRefIDWinsAndIsLogged) {
  Fixture f;
  // A request must be recorded here, otherwise there would be no capture frame to collide with the
  // real answer.
  f.requests = 1;
  auto real = std::make_shared<data::Frame>("real");
  f.fake->query_response.responses->emplace("__har__ds1",
                                            DataResponse{.frames = data::Frames{real}});
  auto got = f.chain->QueryData(Context::Background(), Fixture::request(captureHeaders()));
  ASSERT_THAT(got, Succeeds());
  EXPECT_EQ(got->responses->at("__har__ds1").frames->front()->name, "real");
  const auto lines = f.sink.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr(R"("@level":"warn")"));
  EXPECT_THAT(lines[0],
              HasSubstr("HAR capture: reserved refID already used by the plugin response; "
                        "skipping capture frame to avoid overwriting real data"));
  EXPECT_THAT(lines[0], HasSubstr(R"("refID":"__har__ds1")"));
}

TEST(HARCaptureMiddleware, OtherOperationsAreNotCaptured) {
  Fixture f;
  // The capture header is sent, yet the context of a health check must hold no recorder.
  f.fake->on_call = [](const Context& ctx) {
    EXPECT_EQ(har::QueryRecorderFromContext(ctx), nullptr);
  };
  CheckHealthRequest health;
  health.Headers = captureHeaders();
  EXPECT_THAT(f.chain->CheckHealth(Context::Background(), health), Succeeds());
}

}  // namespace
}  // namespace cv::backend
