/*
 * Checks how a data source's JSON data and its decrypted secrets become HTTP client options. Most
 * tests run two steps: ParseHTTPSettings reads the JSON text and secret map into HTTPSettings, and
 * HTTPClientOptions turns that into Options. The later tests call the overload that takes a
 * Context and a DataSourceSettingsInput, where top-level fields and the host configuration carried
 * by the context also count. Settings that were not asked for must stay absent from Options, so
 * the tests check for missing values as much as for present ones.
 */
#include "httpclient/settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/matchers.h"

namespace cv::httpclient {
namespace {

using namespace std::chrono_literals;
using cv::test::FailsWith;
using cv::test::Succeeds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A failed parse is recorded without ending the test, and default settings come back so that the
// caller's remaining checks still run. Inputs that are meant to fail must therefore call
// ParseHTTPSettings directly.
HTTPSettings parse(std::optional<std::string> json,
                   std::optional<SecretMap> secrets = std::nullopt) {
  auto s = ParseHTTPSettings(json, secrets);
  EXPECT_THAT(s, Succeeds()) << json.value_or("<absent>");
  return s ? *s : HTTPSettings{};
}

TEST(ParseHTTPSettings, EmptyDataGivesTheDefaults) {
  // Absent data, empty text and an empty object are three separate inputs that must give the same
  // result.
  for (const std::optional<std::string>& json :
       {std::optional<std::string>(), std::optional<std::string>(""),
        std::optional<std::string>("{}")}) {
    const HTTPSettings s = parse(json);
    EXPECT_EQ(s.Access, "proxy");
    const Options o = HTTPClientOptions(s);
    EXPECT_EQ(o.Timeouts, DefaultTimeoutOptions());
    EXPECT_FALSE(o.BasicAuth);
    EXPECT_FALSE(o.TLS);
    EXPECT_TRUE(o.Header.Empty());
  }
  const TimeoutOptions d = DefaultTimeoutOptions();
  EXPECT_EQ(d.Timeout, 30s);
  EXPECT_EQ(d.DialTimeout, 10s);
  EXPECT_EQ(d.KeepAlive, 30s);
  EXPECT_EQ(d.TLSHandshakeTimeout, 10s);
  EXPECT_EQ(d.ExpectContinueTimeout, 1s);
  EXPECT_EQ(d.MaxIdleConns, 100);
  EXPECT_EQ(d.MaxIdleConnsPerHost, 100);
  EXPECT_EQ(d.IdleConnTimeout, 90s);
}

TEST(ParseHTTPSettings, NumbersAreTruncatedWholeSeconds) {
  // A key that is present but holds a text or null gives 0s, not the 30s default that a missing
  // key gives. Fractions are cut towards zero, so -1.5 becomes -1s and not -2s. Large values stop
  // at 2^31 = 2147483648 seconds in either direction, which also keeps the count within 64-bit
  // nanoseconds: 1e10 seconds would be 1e19 ns, above the limit of about 9.22e18.
  const std::pair<std::string_view, std::chrono::nanoseconds> cases[] = {
      {R"({"timeout": 2.7})", 2s},
      {R"({"timeout": 1.9})", 1s},
      {R"({"timeout": "20"})", 0s},
      {R"({"timeout": null})", 0s},
      {R"({"timeout": 0})", 0s},
      {R"({"timeout": -1.5})", -1s},
      {R"({"timeout": 1e10})", std::chrono::seconds(int64_t{1} << 31)},
      {R"({"timeout": 1e300})", std::chrono::seconds(int64_t{1} << 31)},
      {R"({"timeout": 9223372036854775807})", std::chrono::seconds(int64_t{1} << 31)},
      {R"({"timeout": 18446744073709551615})", std::chrono::seconds(int64_t{1} << 31)},
      {R"({"timeout": -1e10})", -std::chrono::seconds(int64_t{1} << 31)}};
  for (const auto& [json, want] : cases) EXPECT_EQ(parse(std::string(json)).Timeout, want) << json;
  const HTTPSettings s =
      parse(R"({"httpMaxIdleConns": 7.9, "httpMaxConnsPerHost": "5", "httpKeepAlive": 3})");
  EXPECT_EQ(s.MaxIdleConns, 7);
  // The text "5" is not converted to a number; it reads as 0, as a text time-out does.
  EXPECT_EQ(s.MaxConnsPerHost, 0);
  // This key is not in the JSON, so the default of 100 stays.
  EXPECT_EQ(s.MaxIdleConnsPerHost, 100);
  EXPECT_EQ(s.KeepAlive, 3s);
}

TEST(ParseHTTPSettings, CustomHeaders) {
  const SecretMap secrets = {
      {"httpHeaderValue1", "a"}, {"httpHeaderValue2", "b"}, {"httpHeaderValue4", "d"}};
  // Names differing in case accumulate; a missing name 3 stops the scan before entry 4.
  HTTPSettings s = parse(
      R"({"httpHeaderName1": "x-scope", "httpHeaderName2": "X-SCOPE", "httpHeaderName4": "X-D"})",
      secrets);
  // Values gives a pointer that is null for an unknown name, so it is checked before it is
  // dereferenced. The lookup uses a third spelling, which neither entry used.
  ASSERT_NE(s.Header.Values("X-Scope"), nullptr);
  EXPECT_THAT(*s.Header.Values("X-Scope"), ElementsAre("a", "b"));
  EXPECT_FALSE(s.Header.Has("X-D"));
  // A missing value skips its entry only; a name that is not a text counts as absent.
  s = parse(R"({"httpHeaderName1": "X-One", "httpHeaderName2": "X-Two", "httpHeaderName3": 5,
                "httpHeaderName4": "X-Four"})",
            SecretMap{{"httpHeaderValue2", "two"},
                      {"httpHeaderValue3", "three"},
                      {"httpHeaderValue4", "four"}});
  EXPECT_FALSE(s.Header.Has("X-One"));
  EXPECT_EQ(s.Header.Get("X-Two"), "two");
  // Name 3 is present here but holds a number, and entry 4 is still reached. Only a key that is
  // missing altogether ends the scan, as in the first half of the test.
  EXPECT_EQ(s.Header.Get("X-Four"), "four");
  EXPECT_EQ(s.Header.All().size(), 2u);
}

TEST(ParseHTTPSettings, TextKeysAndSecretsAreReadOnlyWhenEnabled) {
  const SecretMap secrets = {
      {"basicAuthPassword", "pw"}, {"tlsCACert", "ca"}, {"tlsClientKey", "key"}};
  HTTPSettings s =
      parse(R"({"basicAuthUser": "u", "serverName": "n", "url": 7, "access": null})", secrets);
  // The user and server names are given, but without their switches they stay empty. A number for
  // url reads as empty text, and a null access falls back to "proxy".
  EXPECT_EQ(s.BasicAuthUser, "");
  EXPECT_EQ(s.TLSServerName, "");
  EXPECT_EQ(s.URL, "");
  EXPECT_EQ(s.Access, "proxy");
  s = parse(
      R"({"basicAuth": true, "basicAuthUser": "u", "tlsAuthWithCACert": true, "serverName": "n"})",
      secrets);
  EXPECT_EQ(s.BasicAuthPassword, "pw");
  EXPECT_EQ(s.TLSCACert, "ca");
  // The client key is filled in although tlsAuthWithCACert is the only TLS switch that is on.
  EXPECT_EQ(s.TLSClientKey, "key");
  const Options o = HTTPClientOptions(s);
  ASSERT_TRUE(o.BasicAuth && o.TLS);
  EXPECT_EQ(o.BasicAuth->User, "u");
  EXPECT_EQ(o.TLS->ServerName, "n");
  // Skip-verify alone: TLS options without certificate material.
  const Options skip = HTTPClientOptions(parse(R"({"tlsSkipVerify": true})", secrets));
  ASSERT_TRUE(skip.TLS);
  // Comparing whole structs also proves that nothing else was set: the secrets hold a CA and a
  // client key, and either one turning up in the options would break the equality.
  TLSOptions only_skip;
  only_skip.InsecureSkipVerify = true;
  EXPECT_EQ(*skip.TLS, only_skip);
  // Booleans are only JSON booleans.
  EXPECT_FALSE(parse(R"({"basicAuth": "true"})").BasicAuthEnabled);
}

// Well-formed JSON of the wrong type and malformed JSON fail with different messages.
TEST(ParseHTTPSettings, DataThatIsNoObjectFails) {
  EXPECT_THAT(ParseHTTPSettings(std::string("[1]"), std::nullopt),
              FailsWith(HasSubstr("cannot unmarshal array")));
  EXPECT_THAT(ParseHTTPSettings(std::string("{"), std::nullopt),
              FailsWith(HasSubstr("invalid JSON data")));
}

// Host settings reach HTTPClientOptions through the context, so a test can vary them without
// touching the process environment.
Context withConfig(config::ConfigMap cfg) {
  return config::WithCorvaneConfig(Context::Background(), config::NewCorvaneCfg(std::move(cfg)));
}

TEST(HTTPClientOptions, DataSourceSettings) {
  DataSourceSettingsInput ds;
  ds.UID = "uid1";
  ds.Name = "Graphite";
  ds.Type = "graphite";
  // With basic auth switched off, a non-empty User still gives credentials, paired with the
  // "password" secret.
  ds.User = "top";
  ds.JSONData = R"({"basicAuth": false, "enableSecureSocksProxy": true, "timeout": 12})";
  ds.DecryptedSecureJSONData = SecretMap{{"password", "secret"}};
  auto o = HTTPClientOptions(Context::Background(), ds);
  ASSERT_THAT(o, Succeeds());
  ASSERT_TRUE(o->BasicAuth);
  EXPECT_EQ(*o->BasicAuth, (BasicAuthOptions{"top", "secret"}));
  // ElementsAre also checks the order, which here is alphabetical by label name.
  EXPECT_THAT(o->Labels,
              ElementsAre(std::pair<const std::string, std::string>{"datasource_name", "Graphite"},
                          std::pair<const std::string, std::string>{"datasource_type", "graphite"},
                          std::pair<const std::string, std::string>{"datasource_uid", "uid1"}));
  EXPECT_TRUE(o->CustomOptions.contains("corvaneData"));
  EXPECT_TRUE(o->CustomOptions.contains("corvaneSecureData"));
  EXPECT_FALSE(o->TLS);
  // The proxy is asked for; its user name defaults to the UID; Corvane offers no proxy here.
  ASSERT_TRUE(o->ProxyOptions);
  EXPECT_TRUE(o->ProxyOptions->Enabled);
  EXPECT_EQ(o->ProxyOptions->Auth->Username, "uid1");
  // The JSON's "timeout": 12 carries over to the proxy's own time-outs, while the keep-alive,
  // which the JSON does not set, stays at 30s.
  EXPECT_EQ(o->ProxyOptions->Timeouts->Timeout, 12s);
  EXPECT_EQ(o->ProxyOptions->Timeouts->KeepAlive, 30s);
  EXPECT_FALSE(o->ProxyOptions->ClientCfg);

  // The top-level basic-auth switch wins over User.
  ds.BasicAuthEnabled = true;
  ds.BasicAuthUser = "basic";
  // Both passwords are present, so the result shows which pair was chosen. The JSON data still
  // says "basicAuth": false, which does not undo the top-level switch.
  ds.DecryptedSecureJSONData = SecretMap{{"basicAuthPassword", "bp"}, {"password", "secret"}};
  o = HTTPClientOptions(Context::Background(), ds);
  ASSERT_THAT(o, Succeeds());
  EXPECT_EQ(*o->BasicAuth, (BasicAuthOptions{"basic", "bp"}));
}

TEST(HTTPClientOptions, HostConfiguration) {
  // The input stays at its defaults, so the TLS versions and the proxy error below can come only
  // from the context.
  DataSourceSettingsInput ds;
  auto o = HTTPClientOptions(
      withConfig({{"CV_INSTANCE_FEATURE_TOGGLES_ENABLE", "other,pluginsForceTls13"}}), ds);
  ASSERT_THAT(o, Succeeds());
  ASSERT_TRUE(o->TLS);
  // 0x0304 is the protocol's number for TLS 1.3. Minimum and maximum are both pinned to it, and
  // the toggle is found although it is second in a comma-separated list.
  EXPECT_EQ(o->TLS->MinVersion, 0x0304);
  EXPECT_EQ(o->TLS->MaxVersion, 0x0304);
  // A broken proxy configuration on the host side fails the options.
  EXPECT_THAT(
      HTTPClientOptions(withConfig({{"CV_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_ENABLED", "true"},
                                    {"CV_SECURE_SOCKS_DATASOURCE_PROXY_ALLOW_INSECURE", "maybe"}}),
                        ds),
      FailsWith(HasSubstr("value must be a boolean")));
  // A parse failure in the JSON data comes back through this overload as an error, not as default
  // options.
  ds.JSONData = "[]";
  EXPECT_THAT(HTTPClientOptions(Context::Background(), ds),
              FailsWith(HasSubstr("cannot unmarshal")));
}

}  // namespace
}  // namespace cv::httpclient
