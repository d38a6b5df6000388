#include <map>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/corvane_cfg.h"
#include "config/feature_toggles.h"
#include "config/tenant.h"

namespace cv::config {
namespace {

using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

TEST(FeatureToggles, SplitsAtEveryCommaWithoutTrimming) {
  const CorvaneCfg cfg(ConfigMap{
      {"CV_INSTANCE_FEATURE_TOGGLES_ENABLE", "ttlPluginInstanceManager, pluginsForceTls13,,x"}});
  const FeatureToggles toggles = cfg.FeatureToggles();
  EXPECT_THAT(toggles.Enabled(),
              UnorderedElementsAre("ttlPluginInstanceManager", " pluginsForceTls13", "", "x"));
  EXPECT_TRUE(toggles.IsEnabled(kTtlPluginInstanceManager));
  EXPECT_FALSE(toggles.IsEnabled(kPluginsForceTls13));

  const CorvaneCfg two(ConfigMap{{"CV_INSTANCE_FEATURE_TOGGLES_ENABLE", "a,b"}});
  EXPECT_THAT(two.FeatureToggles().Enabled(), UnorderedElementsAre("a", "b"));
}

TEST(FeatureToggles, AccessorAndProcessSetDifferOnEmptyInput) {
  EXPECT_THAT(CorvaneCfg().FeatureToggles().Enabled(), IsEmpty());
  EXPECT_THAT(
      CorvaneCfg(ConfigMap{{"CV_INSTANCE_FEATURE_TOGGLES_ENABLE", ""}}).FeatureToggles().Enabled(),
      IsEmpty());
  // The process-wide parse keeps the empty piece as a name.
  EXPECT_THAT(ParseFeatureToggles("").Enabled(), UnorderedElementsAre(""));
}

TEST(Tenant, FirstValueOfTheLowerCaseKey) {
  using Metadata = std::multimap<std::string, std::string>;
  const std::pair<Metadata, std::optional<std::string>> cases[] = {
      {{{"tenantid", "t-1"}, {"tenantid", "t-2"}}, "t-1"},
      {{{"tenantid", ""}, {"tenantid", "t-2"}}, std::nullopt},
      {{{"tenantID", "t-1"}}, std::nullopt},
      {{{"other", "x"}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& [metadata, want] : cases) {
    EXPECT_EQ(TenantFromMetadata(metadata), want) << (want ? *want : "none");
  }
}

TEST(Tenant, TravelsInTheContext) {
  const Context bg = Context::Background();
  EXPECT_EQ(TenantFromContext(bg), "");
  EXPECT_EQ(TenantFromContext(WithTenant(bg, "acme")), "acme");
}

}  // namespace
}  // namespace cv::config
