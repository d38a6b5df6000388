#include "instances/datasource_provider.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/corvane_cfg.h"
#include "config/tenant.h"
#include "instances/fake_provider.h"
#include "log/log.h"
#include "metrics/series.h"
#include "support/matchers.h"

namespace cv::instances {
namespace {

using namespace std::chrono_literals;
using cv::test::FailsWith;
using cv::test::Succeeds;
using ::testing::HasSubstr;

const Context kCtx = Context::Background();

struct ProviderFixture {
  ProviderFixture()
      : provider(NewDataSourceInstanceProvider(
            [this](const Context&,
                   backend::DataSourceInstanceSettings settings) -> Result<InstancePtr> {
              received.push_back(settings);
              return std::make_shared<test::FakeInstance>(settings.ID);
            },
            {.instances_created = &created, .logger = log::NewLogger(sink)})) {}

  log::MemorySink sink;
  metrics::Counter created;
  std::vector<backend::DataSourceInstanceSettings> received;
  std::shared_ptr<InstanceProvider> provider;
};

TEST(DataSourceProvider, KeyJoinsIdTenantAndProxyHash) {
  ProviderFixture f;
  backend::PluginContext pc = test::pluginContext(7, 1);
  EXPECT_THAT(f.provider->GetKey(kCtx, pc), Succeeds("7##"));

  pc.CorvaneConfig = config::NewCorvaneCfg(
      {{"CV_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_KEY_VAL",
        "-----BEGIN PRIVATE KEY-----\nAQIDBAUG\n-----END PRIVATE KEY-----\n"}});
  EXPECT_THAT(f.provider->GetKey(config::WithTenant(kCtx, "acme"), pc), Succeeds("7#acme#BAUG"));

  pc.DataSourceInstanceSettings.reset();
  EXPECT_THAT(f.provider->GetKey(kCtx, pc),
              FailsWith("data source instance settings cannot be nil"));
  EXPECT_THAT(f.provider->NewInstance(kCtx, pc),
              FailsWith("data source instance settings cannot be nil"));
  EXPECT_TRUE(f.received.empty());
  EXPECT_EQ(f.created.Value(), 0);
}

TEST(DataSourceProvider, OnlyUpdateTimeAndHostConfigurationMakeAnInstanceStale) {
  ProviderFixture f;
  backend::PluginContext cached_pc = test::pluginContext(7, 1);
  cached_pc.DataSourceInstanceSettings->JSONData = R"({"graphiteVersion":"1.1"})";
  cached_pc.CorvaneConfig = config::NewCorvaneCfg({{"CV_APP_URL", "http://a"}});
  const CachedInstance cached{cached_pc, nullptr};

  auto with = [&](auto change) {
    backend::PluginContext pc = cached_pc;
    change(pc);
    return f.provider->NeedsUpdate(kCtx, pc, cached);
  };
  EXPECT_FALSE(with([](backend::PluginContext&) {}));
  EXPECT_FALSE(with([](backend::PluginContext& pc) {
    pc.DataSourceInstanceSettings->JSONData = R"({"graphiteVersion":"1.0"})";
    pc.DataSourceInstanceSettings->URL = "http://elsewhere";
  }));
  EXPECT_FALSE(with([](backend::PluginContext& pc) {
    pc.CorvaneConfig = config::NewCorvaneCfg({{"CV_APP_URL", "http://a"}});  // equal, not same
  }));
  EXPECT_TRUE(
      with([](backend::PluginContext& pc) { pc.DataSourceInstanceSettings->Updated += 1ms; }));
  // 2^58 ms later: as int64 nanoseconds this wraps onto the cached time itself.
  EXPECT_TRUE(with([](backend::PluginContext& pc) {
    pc.DataSourceInstanceSettings->Updated = backend::InstantFromMillis(1000 + (int64_t{1} << 58));
  }));
  EXPECT_TRUE(with([](backend::PluginContext& pc) {
    pc.CorvaneConfig = config::NewCorvaneCfg({{"CV_APP_URL", "http://b"}});
  }));
  EXPECT_TRUE(with([](backend::PluginContext& pc) { pc.CorvaneConfig = nullptr; }));

  const std::vector<std::string> lines = f.sink.Lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_THAT(
      lines[0],
      HasSubstr(R"("@message":"Datasource instance needs update: datasource settings changed")"));
  EXPECT_THAT(lines[0], HasSubstr(R"("key":"7##")"));
  EXPECT_THAT(
      lines[1],
      HasSubstr(R"("@message":"Datasource instance needs update: datasource settings changed")"));
  EXPECT_THAT(lines[2],
              HasSubstr(R"("@message":"Datasource instance needs update: config changed")"));
  EXPECT_THAT(lines[2], HasSubstr(R"("diff":["CV_APP_URL"])"));
  EXPECT_THAT(lines[3], HasSubstr(R"("diff":["CV_APP_URL"])"));
}

TEST(DataSourceProvider, NewInstanceCountsAndPassesTheSettings) {
  ProviderFixture f;
  backend::PluginContext pc = test::pluginContext(42, 1);
  pc.DataSourceInstanceSettings->URL = "http://graphite:8080";
  ASSERT_THAT(f.provider->NewInstance(kCtx, pc), Succeeds());
  ASSERT_THAT(f.provider->NewInstance(kCtx, pc), Succeeds());
  EXPECT_EQ(f.created.Value(), 2);
  ASSERT_EQ(f.received.size(), 2u);
  EXPECT_EQ(f.received[0].ID, 42);
  EXPECT_EQ(f.received[0].URL, "http://graphite:8080");
  ASSERT_EQ(f.sink.Lines().size(), 2u);
  EXPECT_THAT(f.sink.Lines()[0], HasSubstr(R"("@message":"Datasource instance created")"));
  EXPECT_THAT(f.sink.Lines()[0], HasSubstr(R"("key":"42##")"));

  EXPECT_THROW((void)NewDataSourceInstanceProvider(nullptr), ProgrammingError);
}

}  // namespace
}  // namespace cv::instances
