// The capture around the real Graphite data source, whose client runs the call's contextual
// middlewares, against the demo Graphite server: the archive holds the render exchanges, and the
// query's own answers are byte for byte those of an uncaptured call.
#include <cstdio>
#include <signal.h>
#include <simdjson.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include "backend/error_source.h"
#include "backend/forward_middlewares.h"
#include "backend/har_middleware.h"
#include "backend/middleware_handler.h"
#include "graphite/datasource.h"
#include "har/har_json.h"
#include "support/matchers.h"

namespace cv::har {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace har::testing;

// demo-graphite on a free port, stopped with the object.
class DemoGraphite {
 public:
  DemoGraphite() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], STDOUT_FILENO);
      ::close(fds[0]);
      ::execl(CV_DEMO_GRAPHITE, CV_DEMO_GRAPHITE, "--port", "0", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    FILE* out = ::fdopen(fds[0], "r");
    char line[256] = {};
    if (out != nullptr && std::fgets(line, sizeof line, out) != nullptr) {
      std::string text(line);
      const std::string prefix = "listening on ";
      if (text.starts_with(prefix))
        url_ = text.substr(prefix.size(), text.find('\n') - prefix.size());
    }
    if (out != nullptr) std::fclose(out);
  }
  ~DemoGraphite() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& url() const { return url_; }

 private:
  pid_t pid_ = -1;
  std::string url_;
};

backend::DataQuery renderQuery(std::string ref_id, std::string target) {
  backend::DataQuery q;
  q.RefID = std::move(ref_id);
  q.MaxDataPoints = 50;
  q.TimeRange = {backend::Instant(std::chrono::sys_days{std::chrono::year{2024} / 1 / 1}),
                 backend::Instant(std::chrono::sys_days{std::chrono::year{2024} / 1 / 1} + 1h)};
  q.JSON = R"({"target":")" + target + R"("})";
  return q;
}

std::string answerJSON(const backend::QueryDataResponse& resp, const std::string& ref_id) {
  auto json = data::MarshalJSON(resp.responses->at(ref_id));
  EXPECT_THAT(json, test::Succeeds());
  return json ? *json : "";
}

TEST(GraphiteCapture, ArchivesTheRenderExchangesAndKeepsTheAnswers) {
  DemoGraphite demo;
  ASSERT_FALSE(demo.url().empty()) << "demo-graphite did not start";
  backend::DataSourceInstanceSettings settings;
  settings.UID = "demo";
  settings.Type = "graphite";
  settings.Name = "Demo";
  settings.URL = demo.url();
  settings.JSONData = "{}";
  auto instance = graphite::NewDatasource(Context::Background(), settings);
  ASSERT_THAT(instance, test::Succeeds());
  auto handlers = std::make_shared<backend::Handlers>();
  handlers->QueryDataHandler = std::dynamic_pointer_cast<graphite::DataSource>(*instance);
  ASSERT_NE(handlers->QueryDataHandler, nullptr);
  auto chain = *backend::HandlerFromMiddlewares(
      handlers, {backend::NewHeaderMiddleware(), backend::NewAlertForwarderMiddleware(),
                 backend::NewHARCaptureMiddleware(), backend::NewErrorSourceMiddleware()});

  backend::QueryDataRequest req;
  req.PluginContext.OrgID = 1;
  req.PluginContext.DataSourceInstanceSettings = settings;
  req.Queries = {renderQuery("A", "demo.servers.web1.cpu.user"),
                 renderQuery("B", "demo.servers.*.memory.used")};
  req.Headers = backend::StringHeaderMap{{"Authorization", "Bearer host-s3cret"}};
  auto plain = chain->QueryData(Context::Background(), req);
  ASSERT_THAT(plain, test::Succeeds());
  ASSERT_EQ(plain->responses->size(), 2u);

  (*req.Headers)["X-Corvane-HAR-Capture"] = "true";
  auto captured = chain->QueryData(Context::Background(), req);
  ASSERT_THAT(captured, test::Succeeds());
  ASSERT_EQ(captured->responses->size(), 3u);
  EXPECT_EQ(answerJSON(*captured, "A"), answerJSON(*plain, "A"));
  EXPECT_EQ(answerJSON(*captured, "B"), answerJSON(*plain, "B"));
  EXPECT_THAT(answerJSON(*captured, "B"), HasSubstr("demo.servers.db1.memory.used"));

  const backend::DataResponse& capture = captured->responses->at("__har__demo");
  ASSERT_TRUE(capture.frames && capture.frames->size() == 1);
  ASSERT_TRUE(capture.frames->front()->meta.has_value());
  simdjson::dom::parser parser, har_parser;
  const std::string doc = Text(ParseHAR(parser, capture.frames->front()->meta->custom), "/har");
  EXPECT_THAT(doc, Not(HasSubstr("s3cret")));
  auto entries = Entries(ParseHAR(har_parser, doc));
  ASSERT_EQ(entries.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    const auto e = At(entries, i);
    EXPECT_THAT(Text(e, "/request/url"), HasSubstr("/render")) << i;
    EXPECT_EQ(Int(e, "/response/status"), 200) << i;
    EXPECT_THAT(Text(e, "/response/content/text"), HasSubstr("datapoints")) << i;
  }
  EXPECT_THAT(doc, HasSubstr(R"({"name":"Authorization","value":"REDACTED"})"));
}

}  // namespace
}  // namespace cv::har
