// The host emulator as a developer uses it, with the real plugin: help on standard output, the
// plugin's log lines on request, a data source's basic authentication, and tables that name each
// frame and show its times in UTC.
#include <httplib.h>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "graphite_e2e_support.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::string cvhost(const std::string& args) {
  return std::string(CV_CVHOST_EXE) + " --plugin " + CV_PLUGIN_EXE + " " + args;
}

// Standard output alone (RunCommand joins the two streams).
std::string stdoutOnly(const std::string& command) {
  return "(" + command + " 2>/dev/null)";
}

TEST(Cvhost, HelpGoesToStandardOutputWithStatusZero) {
  for (const std::string args : {"--help", "query --help", "check -h"}) {
    e2e::CommandResult r = e2e::RunCommand(stdoutOnly(cvhost(args)));
    EXPECT_EQ(r.status, 0) << args;
    EXPECT_THAT(r.output, HasSubstr("usage: cvhost")) << args;
  }
  e2e::CommandResult mistake = e2e::RunCommand(stdoutOnly(cvhost("no-such-command")));
  EXPECT_EQ(mistake.status, 2);
  EXPECT_EQ(mistake.output, "");
}

// A render answer whose series has no frame name of its own, from a server that records the
// Authorization header it was sent.
struct RecordingGraphite {
  httplib::Server http;
  std::thread thread;
  int port = 0;
  std::mutex mu;
  std::string authorization;

  RecordingGraphite() {
    http.Post("/render", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu);
      authorization = req.get_header_value("Authorization");
      res.set_content(
          R"([{"target":"servers.a.cpu","datapoints":[[1.5,1766275200],[2.5,1766275260]]}])",
          "application/json");
    });
    port = http.bind_to_any_port("127.0.0.1");
    // Bound already: connections wait in the backlog until the loop runs.
    thread = std::thread([this] { http.listen_after_bind(); });
  }
  ~RecordingGraphite() {
    http.stop();
    thread.join();
  }
};

TEST(Cvhost, QueryWithBasicAuthShowsSeriesNamesAndUtcTimes) {
  RecordingGraphite graphite;
  const std::string url = "http://127.0.0.1:" + std::to_string(graphite.port);
  e2e::CommandResult r =
      e2e::RunCommand(cvhost("--show-logs query --url " + url +
                             " --basic-auth 'alice:pa:ss' --from 1766275200000 --to 1766275300000 "
                             "'{\"target\":\"servers.*.cpu\"}'"));
  ASSERT_EQ(r.status, 0) << r.output;
  {
    std::lock_guard lock(graphite.mu);
    EXPECT_EQ(graphite.authorization, "Basic YWxpY2U6cGE6c3M=");  // alice:pa:ss
  }
  EXPECT_THAT(r.output, HasSubstr("frame servers.a.cpu\n"));
  EXPECT_THAT(r.output, HasSubstr("2025-12-21T00:00:00Z | 1.5"));
  EXPECT_THAT(r.output, HasSubstr("2025-12-21T00:01:00Z | 2.5"));
  EXPECT_THAT(r.output, Not(HasSubstr("1766275200000")));
  // --show-logs: the plugin's own lines, through to its end.
  EXPECT_THAT(r.output, HasSubstr(R"("@message":"Serving plugin")"));
  EXPECT_THAT(r.output, HasSubstr(R"("@message":"Plugin server exited")"));
  EXPECT_THAT(r.output, Not(HasSubstr("pa:ss"))) << "the password is in a log line";
}

}  // namespace
