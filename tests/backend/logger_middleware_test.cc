/*
 * Checks which log lines the logger middleware writes around a handler call, and the attributes
 * the contextual logger adds to them. Logged wires a fake handler, both middlewares and the error
 * source middleware to a memory sink. A test sets up the fake, calls the chain and reads the
 * sink's JSON lines in the order they were written: start line, partial error lines if there are
 * some, completion line.
 */
#include "backend/logger_middleware.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backend/call_context.h"
#include "backend/error_source.h"
#include "backend/middleware_handler.h"
#include "fake_handler.h"
#include "log/log.h"
#include "support/matchers.h"
#include "tracing/span.h"

namespace cv::backend {
namespace {

using test::Succeeds;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

struct Logged {
  log::MemorySink sink;
  log::Logger logger = log::NewLogger(sink);
  std::shared_ptr<testing::FakeHandler> fake = std::make_shared<testing::FakeHandler>();
  // The list order matters: the attributes set by the contextual logger already appear in the
  // start line, so it has to come before the logger. The members above are used in this
  // initialiser and must stay declared first.
  std::shared_ptr<Handler> chain = *HandlerFromMiddlewares(
      fake,
      {NewContextualLoggerMiddleware(), NewLoggerMiddleware(logger), NewErrorSourceMiddleware()});
};

QueryDataRequest queryWith(bool settings, bool user) {
  QueryDataRequest q;
  q.PluginContext.PluginID = "graphite";
  q.PluginContext.PluginVersion = "1.0.0";
  if (settings) {
    q.PluginContext.DataSourceInstanceSettings.emplace();
    q.PluginContext.DataSourceInstanceSettings->Name = "g1";
    q.PluginContext.DataSourceInstanceSettings->UID = "u1";
  }
  if (user) q.PluginContext.User = User{"l", "Jane", "", ""};
  return q;
}

TEST(LoggerMiddleware, StartAndCompletionLines) {
  Logged l;
  ASSERT_THAT(l.chain->QueryData(Context::Background(), queryWith(true, true)), Succeeds());
  const auto lines = l.sink.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(
      lines[0],
      AllOf(HasSubstr("\"@level\":\"debug\""), HasSubstr("\"@message\":\"Plugin Request Started\""),
            HasSubstr("\"pluginId\":\"graphite\""), HasSubstr("\"pluginVersion\":\"1.0.0\""),
            HasSubstr("\"endpoint\":\"queryData\""), HasSubstr("\"dsName\":\"g1\""),
            HasSubstr("\"dsUid\":\"u1\""), HasSubstr("\"uname\":\"Jane\"")));
  // "duration" is matched by its opening alone, since the value changes from run to run.
  EXPECT_THAT(lines[1],
              AllOf(HasSubstr("\"@level\":\"info\""),
                    HasSubstr("\"@message\":\"Plugin Request Completed\""),
                    HasSubstr("\"status\":\"ok\""), HasSubstr("\"duration\":\""),
                    HasSubstr("\"statusSource\":\"plugin\""), HasSubstr("\"uname\":\"Jane\"")));
}

TEST(LoggerMiddleware, PartialErrorsAndStatusLevels) {
  Logged l;
  auto& m = l.fake->query_response.responses.emplace();
  // The call itself succeeds; the error belongs to one refID. That adds a third line between start
  // and completion, raises the completion to error level, and reports 500 although no status is
  // set here.
  m["A"].error = errsource::DownstreamError(NewError("graphite said no"));
  ASSERT_THAT(l.chain->QueryData(Context::Background(), queryWith(false, true)), Succeeds());
  auto lines = l.sink.Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[0], Not(HasSubstr("uname"))) << "no user name without data-source settings";
  EXPECT_THAT(lines[1], AllOf(HasSubstr("\"@level\":\"error\""),
                              HasSubstr("\"@message\":\"Partial data response error\""),
                              HasSubstr("\"refID\":\"A\""), HasSubstr("\"status\":500"),
                              HasSubstr("\"error\":\"graphite said no\""),
                              HasSubstr("\"statusSource\":\"downstream\"")));
  EXPECT_THAT(lines[2], AllOf(HasSubstr("\"@level\":\"error\""), HasSubstr("\"status\":\"error\""),
                              HasSubstr("\"statusSource\":\"downstream\"")));

  Logged c;
  // Cancellation fails the call but is logged at info level with its own status, unlike the error
  // case above.
  c.fake->fail = Canceled();
  EXPECT_FALSE(c.chain->CheckHealth(Context::Background(), {}).has_value());
  lines = c.sink.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[1],
              AllOf(HasSubstr("\"@level\":\"info\""), HasSubstr("\"status\":\"cancelled\""),
                    HasSubstr("\"error\":\"context canceled\""),
                    HasSubstr("\"endpoint\":\"checkHealth\"")));
}

TEST(LoggerMiddleware, ChunkedQueriesAreNotLogged) {
  Logged l;
  struct NoWriter final : ChunkedDataWriter {
    Status WriteFrame(const Context&, std::string_view, std::string_view, data::Frame&) override {
      return Ok();
    }
    Status WriteError(const Context&, std::string_view, int, const std::optional<Error>&) override {
      return Ok();
    }
  } writer;
  // Not even a start line may appear for a chunked query.
  ASSERT_THAT(l.chain->QueryChunkedData(Context::Background(), {}, writer), Succeeds());
  EXPECT_THAT(l.sink.Lines(), ElementsAre());
}

TEST(ContextualLoggerMiddleware, AddsHostSentAttributesAndTraceId) {
  Logged l;
  // The metadata entry is a key and a value joined by ":::", so it must show up as
  // "traceKey":"abc".
  IncomingMetadata md{{"loggerparamsctxmetadata", "traceKey:::abc"}};
  tracing::TraceId trace{};
  // One set byte at the end makes the expected hex 30 zeros followed by "ab". The span id gets a
  // non-zero byte too, because W3C Trace Context treats an all-zero id as invalid.
  trace[15] = 0xab;
  tracing::SpanId span{};
  span[0] = 1;
  Context ctx =
      tracing::ContextWithSpan(WithIncomingMetadata(Context::Background(), md),
                               tracing::NewNonRecordingSpan(tracing::SpanContext(trace, span, 1)));
  ASSERT_THAT(l.chain->CheckHealth(ctx, {}), Succeeds());
  EXPECT_THAT(l.sink.Lines()[0], HasSubstr("\"traceKey\":\"abc\""));
  EXPECT_THAT(l.sink.Lines()[0], HasSubstr("\"traceId\":\"000000000000000000000000000000ab\""));
  ASSERT_THAT(l.chain->CheckHealth(Context::Background(), {}), Succeeds());
  EXPECT_THAT(l.sink.Lines()[2], Not(HasSubstr("traceId")));
}

}  // namespace
}  // namespace cv::backend
