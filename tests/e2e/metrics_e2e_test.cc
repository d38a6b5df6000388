// The metric collection of a freshly started plugin, before and after one successful query against
// demo-graphite: the text is valid Prometheus exposition (checked by promtool when installed), the
// call and the new instance are counted, and collecting counts nothing itself.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "graphite_e2e_support.h"

namespace e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kQueryOk =
    "corvane_plugin_request_total{endpoint=\"queryData\",status=\"ok\",status_source=\"plugin\"} ";

// The sample lines of `text` that begin with `prefix`.
std::vector<std::string> samples(const std::string& text, std::string_view prefix) {
  std::vector<std::string> out;
  size_t begin = 0;
  while (begin < text.size()) {
    size_t end = text.find('\n', begin);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + begin, end - begin);
    if (line.starts_with(prefix)) out.emplace_back(line);
    begin = end + 1;
  }
  return out;
}

void expectPromtoolAccepts(const std::string& text) {
  if (!IsExecutable("/usr/bin/promtool")) return;
  TempDir dir;
  WriteFile(dir.path() + "/metrics.txt", text);
  const CommandResult r =
      RunCommand("/usr/bin/promtool check metrics < '" + dir.path() + "/metrics.txt'");
  EXPECT_EQ(r.status, 0) << r.output;
}

TEST(MetricsE2E, OneQueryIsCountedAndTheExpositionIsValid) {
  DemoGraphite demo(CV_DEMO_GRAPHITE_EXE);
  ASSERT_FALSE(demo.url().empty()) << "demo-graphite did not start";
  std::unique_ptr<Plugin> plugin = Plugin::Start(CV_PLUGIN_EXE);
  ASSERT_NE(plugin, nullptr);

  const std::string before = plugin->CollectMetrics();
  EXPECT_THAT(samples(before, "plugins_active_instances"),
              ::testing::ElementsAre("plugins_active_instances 0"));
  EXPECT_THAT(before, Not(HasSubstr("corvane_plugin_request_total{")));
  expectPromtoolAccepts(before);

  Plugin::QueryOptions o;
  o.until_s = NowSeconds() / 60 * 60;
  o.from_s = o.until_s - 600;
  pluginv2::QueryDataResponse resp;
  ASSERT_TRUE(
      plugin->QueryData(demo.url(), {{"A", R"({"target":"demo.temperature"})"}}, o, resp).ok());
  ASSERT_EQ(resp.responses().at("A").error(), "");

  const std::string after = plugin->CollectMetrics();
  EXPECT_THAT(samples(after, "corvane_plugin_request_total{"),
              ::testing::ElementsAre(std::string(kQueryOk) + "1"));
  EXPECT_THAT(samples(after, "plugins_active_instances"),
              ::testing::ElementsAre("plugins_active_instances 1"));
  EXPECT_THAT(samples(after, "plugins_datasource_instances_total"),
              ::testing::ElementsAre("plugins_datasource_instances_total 1"));
  // The render request went out through the instrumented client.
  EXPECT_THAT(
      samples(after, "plugins_datasource_request_total{"),
      ::testing::ElementsAre(
          "plugins_datasource_request_total{code=\"200\",datasource_type=\"graphite\","
          "endpoint=\"queryData\",method=\"post\",secure_socks_ds_proxy_enabled=\"false\"} 1"));
  expectPromtoolAccepts(after);

  // Collecting again counts no call.
  EXPECT_THAT(samples(plugin->CollectMetrics(), "corvane_plugin_request_total{"),
              ::testing::ElementsAre(std::string(kQueryOk) + "1"));
  EXPECT_EQ(plugin->Shutdown(), 0) << plugin->Stderr();
}

// The same collection through the cvhost executable, as a person would run it.
TEST(MetricsE2E, CvhostMetricsPassesPromtool) {
  if (!IsExecutable("/usr/bin/promtool")) GTEST_SKIP() << "promtool is not installed";
  TempDir dir;
  const CommandResult r =
      RunCommand("CVHOST_PLUGIN='" CV_PLUGIN_EXE "' '" CV_CVHOST_EXE "' metrics > '" + dir.path() +
                 "/m.txt' && /usr/bin/promtool check metrics < '" + dir.path() + "/m.txt'");
  EXPECT_EQ(r.status, 0) << r.output;
}

}  // namespace
}  // namespace e2e
