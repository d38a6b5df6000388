// tools/demo.sh, run on this build's binaries, so the demo that ./dev demo shows keeps working.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "graphite_e2e_support.h"

namespace e2e {
namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;

TEST(DemoE2E, ShowsEveryStepAndStopsThePlugin) {
  const CommandResult r = RunCommand("'" CV_DEMO_SCRIPT "' --build '" CV_BUILD_DIR "' </dev/null");
  ASSERT_EQ(r.status, 0) << r.output;
  const std::string& out = r.output;
  EXPECT_THAT(out, ContainsRegex("== handshake\n1\\|2\\|unix\\|[^|]+\\|grpc\\|"));
  EXPECT_THAT(out, HasSubstr("\"plugin\": SERVING"));
  EXPECT_THAT(out, HasSubstr("status: OK\nmessage: Successfully connected to Graphite"));
  // The walk reaches the third level of the tree.
  EXPECT_THAT(out, HasSubstr(R"("id":"demo.servers.web1")"));
  EXPECT_THAT(out, HasSubstr("A: status 200, 2 frame(s)"));
  EXPECT_THAT(out, HasSubstr("value {name=demo.servers.web2.cpu.user} (number)"));
  EXPECT_THAT(out, HasSubstr("\u2588"));  // the chart's full blocks
  EXPECT_THAT(out, HasSubstr("exit status 0\nsocket removed: yes"));
}

TEST(DemoE2E, AFailingStepFailsTheDemo) {
  const std::string url = "http://127.0.0.1:" + std::to_string(ClosedPort());
  const CommandResult r =
      RunCommand("'" CV_DEMO_SCRIPT "' --build '" CV_BUILD_DIR "' --url " + url + " </dev/null");
  EXPECT_NE(r.status, 0) << r.output;
  EXPECT_THAT(r.output, HasSubstr("status: ERROR"));
  EXPECT_THAT(r.output, HasSubstr("demo: a step failed"));
}

}  // namespace
}  // namespace e2e
