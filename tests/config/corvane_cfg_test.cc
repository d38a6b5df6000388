#include "config/corvane_cfg.h"

#include <cstdlib>
#include <optional>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/strings.h"
#include "log/log.h"

namespace cv::config {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

CorvaneCfg cfgOf(ConfigMap map) {
  return CorvaneCfg(std::move(map));
}

// Sets or unsets an environment variable for one test and restores it afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(CorvaneCfg, EnvironmentFallbacksApplyOnlyWhenTheKeyIsAbsent) {
  ScopedEnv app("CV_APP_URL", "http://env:3000");
  ScopedEnv secret("CV_PLUGIN_APP_CLIENT_SECRET", "env-secret");

  EXPECT_EQ(cfgOf({}).AppURL().value(), "http://env:3000");
  EXPECT_EQ(cfgOf({{"CV_APP_URL", ""}}).AppURL().value(), "");
  EXPECT_EQ(cfgOf({{"CV_APP_URL", "http://cfg"}}).AppURL().value(), "http://cfg");
  EXPECT_EQ(cfgOf({}).PluginAppClientSecret().value(), "env-secret");
  EXPECT_EQ(cfgOf({{"CV_PLUGIN_APP_CLIENT_SECRET", ""}}).PluginAppClientSecret().value(), "");
}

TEST(CorvaneCfg, MissingValuesWithoutEnvironmentFail) {
  ScopedEnv app("CV_APP_URL", "");
  ScopedEnv secret("CV_PLUGIN_APP_CLIENT_SECRET", nullptr);
  const CorvaneCfg empty = cfgOf({});

  EXPECT_EQ(empty.AppURL().error().Text(),
            "app URL not set in config. A more recent version of Corvane may be required");
  EXPECT_EQ(empty.PluginAppClientSecret().error().Text(),
            "PluginAppClientSecret not set in config");
  EXPECT_EQ(empty.UserFacingDefaultError().error().Text(),
            "UserFacingDefaultError not set in config");
  EXPECT_EQ(cfgOf({{"CV_USER_FACING_DEFAULT_ERROR", "try later"}}).UserFacingDefaultError().value(),
            "try later");
}

TEST(CorvaneCfg, IntegerAccessors) {
  EXPECT_EQ(cfgOf({}).ConcurrentQueryCount().error().Text(),
            "ConcurrentQueryCount not set in config");
  EXPECT_EQ(cfgOf({{"CV_CONCURRENT_QUERY_COUNT", "4x"}}).ConcurrentQueryCount().error().Text(),
            "ConcurrentQueryCount cannot be converted to integer");
  EXPECT_EQ(cfgOf({{"CV_CONCURRENT_QUERY_COUNT", "-12"}}).ConcurrentQueryCount().value(), -12);

  const std::pair<std::string, int64_t> limits[] = {
      {"1048576", 1048576},
      {"+7", 7},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", 0},  // out of range
      {"", 0},
      {" 5", 0},
      {"5 ", 0},
      {"1e3", 0},
      {"-", 0},
  };
  for (const auto& [text, want] : limits) {
    EXPECT_EQ(cfgOf({{"CV_RESPONSE_LIMIT", text}}).ResponseLimit(), want) << Quote(text);
  }
  EXPECT_EQ(cfgOf({}).ResponseLimit(), 0);
}

TEST(CorvaneCfg, SQLReportsTheFirstFailingKeyInOrder) {
  ConfigMap full = {{"CV_SQL_MAX_OPEN_CONNS_DEFAULT", "100"},
                    {"CV_SQL_MAX_IDLE_CONNS_DEFAULT", "10"},
                    {"CV_SQL_MAX_CONN_LIFETIME_SECONDS_DEFAULT", "3600"},
                    {"CV_SQL_ROW_LIMIT", "1000000"}};
  EXPECT_EQ(cfgOf(full).SQL().value(), (SQLConfig{1000000, 100, 10, 3600}));

  const struct {
    std::string key;
    std::string absent;
    std::string invalid;
  } cases[] = {
      {"CV_SQL_MAX_OPEN_CONNS_DEFAULT", "SQLDatasourceMaxOpenConnsDefault not set in config",
       "SQLDatasourceMaxOpenConnsDefault config value is not a valid integer"},
      {"CV_SQL_MAX_IDLE_CONNS_DEFAULT", "SQLDatasourceMaxIdleConnsDefault not set in config",
       "SQLDatasourceMaxIdleConnsDefault config value is not a valid integer"},
      {"CV_SQL_MAX_CONN_LIFETIME_SECONDS_DEFAULT",
       "SQLDatasourceMaxConnLifetimeDefault not set in config",
       "SQLDatasourceMaxConnLifetimeDefault config value is not a valid integer"},
      {"CV_SQL_ROW_LIMIT", "RowLimit not set in config",
       "RowLimit in config is not a valid integer"},
  };
  for (const auto& c : cases) {
    ConfigMap missing = full;
    missing.erase(c.key);
    EXPECT_EQ(cfgOf(missing).SQL().error().Text(), c.absent) << c.key;
    ConfigMap invalid = full;
    invalid[c.key] = "ten";
    EXPECT_EQ(cfgOf(invalid).SQL().error().Text(), c.invalid) << c.key;
  }
  // Every key broken: the first in reading order wins.
  EXPECT_EQ(cfgOf({{"CV_SQL_ROW_LIMIT", "x"}}).SQL().error().Text(),
            "SQLDatasourceMaxOpenConnsDefault not set in config");
}

ConfigMap openFeature(ConfigMap extra) {
  ConfigMap map = {{"CV_INSTANCE_OPENFEATURE_PROVIDER_URL", "http://flags:8080"},
                   {"CV_INSTANCE_OPENFEATURE_PROVIDER_TYPE", "ofrep"}};
  for (auto& [k, v] : extra) map[k] = v;
  return map;
}

TEST(CorvaneCfg, OpenFeatureReadsAllFour) {
  auto cfg =
      cfgOf(openFeature({{"CV_INSTANCE_OPENFEATURE_CACHE_TTL", "9223372036"},
                         {"CV_INSTANCE_OPENFEATURE_CONTEXT", R"({"org":"1","env":"prod"})"}}))
          .OpenFeature();
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Text();
  EXPECT_EQ(cfg->URL, "http://flags:8080");
  EXPECT_EQ(cfg->ProviderType, "ofrep");
  EXPECT_EQ(cfg->CacheTTL, std::chrono::seconds(9223372036));
  EXPECT_EQ(cfg->ContextAttrs, (std::map<std::string, std::string>{{"env", "prod"}, {"org", "1"}}));

  auto bare = cfgOf(openFeature({})).OpenFeature();
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(bare->CacheTTL, std::chrono::nanoseconds(0));
  EXPECT_THAT(bare->ContextAttrs, IsEmpty());
}

TEST(CorvaneCfg, OpenFeatureErrors) {
  auto no_url = cfgOf({{"CV_INSTANCE_OPENFEATURE_PROVIDER_TYPE", "ofrep"}}).OpenFeature();
  ASSERT_FALSE(no_url.has_value());
  EXPECT_TRUE(Is(no_url.error(), OpenFeatureProviderDiscoveryNotConfigured()));
  EXPECT_EQ(
      no_url.error().Text(),
      "OpenFeature provider discovery not configured: CV_INSTANCE_OPENFEATURE_PROVIDER_URL is "
      "empty or not set. A more recent version of Corvane may be required");

  auto no_type = cfgOf({{"CV_INSTANCE_OPENFEATURE_PROVIDER_URL", "http://f"}}).OpenFeature();
  EXPECT_EQ(no_type.error().Text(),
            "CV_INSTANCE_OPENFEATURE_PROVIDER_TYPE is empty or not set although "
            "CV_INSTANCE_OPENFEATURE_PROVIDER_URL is set");
  EXPECT_FALSE(Is(no_type.error(), OpenFeatureProviderDiscoveryNotConfigured()));

  const std::pair<std::string, std::string> ttl[] = {
      {"9223372037",
       "parsing CV_INSTANCE_OPENFEATURE_CACHE_TTL, value 9223372037 seconds does not fit in a "
       "time.Duration"},
      {"-1",
       "parsing CV_INSTANCE_OPENFEATURE_CACHE_TTL, value must be a non-negative integer number "
       "of seconds"},
      {"1h",
       "parsing CV_INSTANCE_OPENFEATURE_CACHE_TTL, value must be an integer number of seconds: "
       "parsing \"1h\": invalid syntax"},
  };
  for (const auto& [value, want] : ttl) {
    auto got = cfgOf(openFeature({{"CV_INSTANCE_OPENFEATURE_CACHE_TTL", value}})).OpenFeature();
    ASSERT_FALSE(got.has_value()) << value;
    EXPECT_EQ(got.error().Text(), want);
  }

  const std::string prefix =
      "parsing CV_INSTANCE_OPENFEATURE_CONTEXT, value must be a JSON object of string attributes: ";
  for (std::string value : {"{", "[1]", R"({"a":1})", "\"text\""}) {
    auto got = cfgOf(openFeature({{"CV_INSTANCE_OPENFEATURE_CONTEXT", value}})).OpenFeature();
    ASSERT_FALSE(got.has_value()) << value;
    EXPECT_TRUE(got.error().Text().starts_with(prefix)) << got.error().Text();
    EXPECT_GT(got.error().Text().size(), prefix.size()) << "the parse error is missing: " << value;
  }
}

ConfigMap proxyEnabled(ConfigMap extra) {
  ConfigMap map = {{"CV_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_ENABLED", "true"}};
  for (auto& [k, v] : extra) map[k] = v;
  return map;
}

TEST(CorvaneCfg, ProxyIsEnabledOnlyByExactTrue) {
  for (std::string value : {"True", "1", "TRUE", ""}) {
    auto proxy = cfgOf({{"CV_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_ENABLED", value},
                        {"CV_SECURE_SOCKS_DATASOURCE_PROXY_ALLOW_INSECURE", "bogus"}})
                     .Proxy();
    ASSERT_TRUE(proxy.has_value()) << value;
    EXPECT_FALSE(proxy->ClientCfg.has_value()) << value;
  }
  EXPECT_FALSE(cfgOf({}).Proxy()->ClientCfg.has_value());
}

TEST(CorvaneCfg, ProxyClientSettings) {
  auto proxy = cfgOf(proxyEnabled({
                         {"CV_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_CERT", "/c.pem"},
                         {"CV_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_CERT_VAL", "CERT"},
                         {"CV_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_KEY", "/k.pem"},
                         {"CV_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_KEY_VAL", "KEY"},
                         {"CV_SECURE_SOCKS_DATASOURCE_PROXY_ROOT_CA_CERT", "/a.pem /b.pem"},
                         {"CV_SECURE_SOCKS_DATASOURCE_PROXY_ROOT_CA_CERT_VALS", "CA1,CA2"},
                         {"CV_SECURE_SOCKS_DATASOURCE_PROXY_PROXY_ADDRESS", "proxy:8080"},
                         {"CV_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_NAME", "proxy.local"},
                         {"CV_SECURE_SOCKS_DATASOURCE_PROXY_ALLOW_INSECURE", "T"},
                     }))
                   .Proxy();
  ASSERT_TRUE(proxy.has_value()) << proxy.error().Text();
  ASSERT_TRUE(proxy->ClientCfg.has_value());
  const ClientCfg want{"/c.pem",       "/k.pem",     {"/a.pem", "/b.pem"}, "CERT", "KEY",
                       {"CA1", "CA2"}, "proxy:8080", "proxy.local",        true};
  EXPECT_EQ(*proxy->ClientCfg, want);

  // Unset lists: the value list is empty, the path list holds one empty entry.
  auto bare = cfgOf(proxyEnabled({})).Proxy();
  ASSERT_TRUE(bare.has_value());
  EXPECT_THAT(bare->ClientCfg->RootCAs, ElementsAre(""));
  EXPECT_THAT(bare->ClientCfg->RootCAsVals, IsEmpty());
  EXPECT_FALSE(bare->ClientCfg->AllowInsecure);

  auto bad =
      cfgOf(proxyEnabled({{"CV_SECURE_SOCKS_DATASOURCE_PROXY_ALLOW_INSECURE", "yes"}})).Proxy();
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(),
            "parsing CV_SECURE_SOCKS_DATASOURCE_PROXY_ALLOW_INSECURE, value must be a boolean: "
            "parsing \"yes\": invalid syntax");
}

TEST(CorvaneCfg, EqualAndDiff) {
  const CorvaneCfg a = cfgOf({{"x", "1"}, {"y", "2"}});
  const CorvaneCfg same = cfgOf({{"y", "2"}, {"x", "1"}});
  const CorvaneCfg extra = cfgOf({{"x", "1"}, {"y", "2"}, {"z", "3"}});
  const CorvaneCfg changed = cfgOf({{"x", "1"}, {"y", "9"}});
  const CorvaneCfg other = cfgOf({{"y", "2"}, {"w", ""}});
  const CorvaneCfg empty = cfgOf({});

  EXPECT_TRUE(Equal(nullptr, nullptr));
  EXPECT_FALSE(Equal(&a, nullptr));
  EXPECT_FALSE(Equal(nullptr, &empty));
  EXPECT_TRUE(Equal(&a, &same));
  EXPECT_FALSE(Equal(&a, &extra));
  EXPECT_FALSE(Equal(&extra, &a));
  EXPECT_FALSE(Equal(&a, &changed));
  EXPECT_TRUE(Equal(&empty, &empty));

  EXPECT_THAT(Diff(nullptr, nullptr), IsEmpty());
  EXPECT_THAT(Diff(&a, nullptr), UnorderedElementsAre("x", "y"));
  EXPECT_THAT(Diff(nullptr, &extra), UnorderedElementsAre("x", "y", "z"));
  EXPECT_THAT(Diff(&a, &same), IsEmpty());
  EXPECT_THAT(Diff(&a, &extra), ElementsAre("z"));
  EXPECT_THAT(Diff(&a, &changed), ElementsAre("y"));
  EXPECT_THAT(Diff(&a, &other), UnorderedElementsAre("x", "w"));
}

TEST(CorvaneCfg, ProxyHashFingerprintsThePkcs8Key) {
  log::MemorySink sink;
  const log::Logger logger = log::NewLogger(sink);
  auto hash = [&](std::string key) {
    const CorvaneCfg cfg = cfgOf({{"CV_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_KEY_VAL", key}});
    return ProxyHash(&cfg, logger);
  };
  // The key bytes 01..06: the last three, 04 05 06, are "BAUG" in Base64.
  EXPECT_EQ(hash("-----BEGIN PRIVATE KEY-----\nAQIDBAUG\n-----END PRIVATE KEY-----\n"), "BAUG");
  EXPECT_EQ(hash("junk first\n-----BEGIN PRIVATE KEY-----\nAAAA/+/+\n-----END PRIVATE KEY-----\n"),
            "/+/+");
  EXPECT_EQ(hash(""), "");
  EXPECT_THAT(sink.Lines(), IsEmpty());

  const std::pair<std::string, std::string> rejected[] = {
      {"not a pem", "ProxyHash(): key contents are not PEM-encoded"},
      {"-----BEGIN RSA PRIVATE KEY-----\nAQIDBAUG\n-----END RSA PRIVATE KEY-----\n",
       "ProxyHash(): key contents are not PEM-encoded private key"},
      {"-----BEGIN ENCRYPTED PRIVATE KEY-----\nAQIDBAUG\n-----END ENCRYPTED PRIVATE KEY-----\n",
       "ProxyHash(): key contents are not PEM-encoded private key"},
      {"-----BEGIN PRIVATE KEY-----\nAQI=\n-----END PRIVATE KEY-----\n",
       "ProxyHash(): key contents too short"},
  };
  for (const auto& [key, warning] : rejected) {
    EXPECT_EQ(hash(key), "") << key;
    const std::vector<std::string> lines = sink.Lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_THAT(lines.back(), HasSubstr("\"@level\":\"warn\""));
    EXPECT_THAT(lines.back(), HasSubstr(fmt::format("\"@message\":\"{}\"", warning)));
    EXPECT_THAT(lines.back(), Not(HasSubstr("AQ"))) << "the key leaked into the log";
  }
  EXPECT_EQ(sink.Lines().size(), std::size(rejected));

  EXPECT_EQ(ProxyHash(nullptr), "");
  const CorvaneCfg without = cfgOf({});
  EXPECT_EQ(ProxyHash(&without), "");
}

TEST(CorvaneCfg, ContextCarriesTheConfiguration) {
  const Context bg = Context::Background();
  CorvaneCfgPtr none = CorvaneConfigFromContext(bg);
  ASSERT_NE(none, nullptr);
  EXPECT_THAT(none->Config(), IsEmpty());

  CorvaneCfgPtr cfg = NewCorvaneCfg({{"CV_APP_URL", "http://a"}});
  Context ctx = WithCorvaneConfig(bg, cfg);
  EXPECT_EQ(CorvaneConfigFromContext(ctx), cfg);
  EXPECT_NE(CorvaneConfigFromContext(WithCorvaneConfig(bg, nullptr)), nullptr);
}

}  // namespace
}  // namespace cv::config
