// The host configuration: the small text map that Corvane sends with every call, with typed
// accessors that know each key, its type, its fallback and its error text. A CorvaneCfg is built
// per call and only read afterwards, so it may be shared between threads without locks. Calls carry
// it as a shared pointer to const; "absent" is a null pointer, which the free functions accept.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/feature_toggles.h"
#include "core/context.h"
#include "core/error.h"

namespace cv::log {
class Logger;
}  // namespace cv::log

namespace cv::config {

using ConfigMap = std::map<std::string, std::string, std::less<>>;

struct SQLConfig {
  int64_t RowLimit = 0;
  int64_t DefaultMaxOpenConns = 0;
  int64_t DefaultMaxIdleConns = 0;
  int64_t DefaultMaxConnLifetimeSeconds = 0;
  bool operator==(const SQLConfig&) const = default;
};

struct OpenFeatureConfig {
  std::string ProviderType;
  std::string URL;
  std::chrono::nanoseconds CacheTTL{0};
  std::map<std::string, std::string> ContextAttrs;
  bool operator==(const OpenFeatureConfig&) const = default;
};

// Client settings of the secure SOCKS proxy. The *Val fields hold PEM contents and are secrets:
// never log them.
struct ClientCfg {
  std::string ClientCert;
  std::string ClientKey;
  std::vector<std::string> RootCAs;
  std::string ClientCertVal;
  std::string ClientKeyVal;
  std::vector<std::string> RootCAsVals;
  std::string ProxyAddress;
  std::string ServerName;
  bool AllowInsecure = false;
  bool operator==(const ClientCfg&) const = default;
};

struct Proxy {
  std::optional<cv::config::ClientCfg> ClientCfg;  // absent when the proxy is not enabled
};

// Keys of the host configuration.
namespace keys {
inline constexpr std::string_view kAppURL = "CV_APP_URL";
inline constexpr std::string_view kConcurrentQueryCount = "CV_CONCURRENT_QUERY_COUNT";
inline constexpr std::string_view kFeatureToggles = kFeatureTogglesKey;
inline constexpr std::string_view kResponseLimit = "CV_RESPONSE_LIMIT";
inline constexpr std::string_view kUserFacingDefaultError = "CV_USER_FACING_DEFAULT_ERROR";
inline constexpr std::string_view kPluginAppClientSecret = "CV_PLUGIN_APP_CLIENT_SECRET";
inline constexpr std::string_view kSQLRowLimit = "CV_SQL_ROW_LIMIT";
inline constexpr std::string_view kSQLMaxOpenConnsDefault = "CV_SQL_MAX_OPEN_CONNS_DEFAULT";
inline constexpr std::string_view kSQLMaxIdleConnsDefault = "CV_SQL_MAX_IDLE_CONNS_DEFAULT";
inline constexpr std::string_view kSQLMaxConnLifetimeSecondsDefault =
    "CV_SQL_MAX_CONN_LIFETIME_SECONDS_DEFAULT";
inline constexpr std::string_view kOpenFeatureProviderURL = "CV_INSTANCE_OPENFEATURE_PROVIDER_URL";
inline constexpr std::string_view kOpenFeatureProviderType =
    "CV_INSTANCE_OPENFEATURE_PROVIDER_TYPE";
inline constexpr std::string_view kOpenFeatureCacheTTL = "CV_INSTANCE_OPENFEATURE_CACHE_TTL";
inline constexpr std::string_view kOpenFeatureContext = "CV_INSTANCE_OPENFEATURE_CONTEXT";
inline constexpr std::string_view kProxyEnabled = "CV_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_ENABLED";
inline constexpr std::string_view kProxyClientCert = "CV_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_CERT";
inline constexpr std::string_view kProxyClientCertVal =
    "CV_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_CERT_VAL";
inline constexpr std::string_view kProxyClientKey = "CV_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_KEY";
inline constexpr std::string_view kProxyClientKeyVal =
    "CV_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_KEY_VAL";
inline constexpr std::string_view kProxyRootCACert =
    "CV_SECURE_SOCKS_DATASOURCE_PROXY_ROOT_CA_CERT";
inline constexpr std::string_view kProxyRootCACertVals =
    "CV_SECURE_SOCKS_DATASOURCE_PROXY_ROOT_CA_CERT_VALS";
inline constexpr std::string_view kProxyAddress = "CV_SECURE_SOCKS_DATASOURCE_PROXY_PROXY_ADDRESS";
inline constexpr std::string_view kProxyServerName = "CV_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_NAME";
inline constexpr std::string_view kProxyAllowInsecure =
    "CV_SECURE_SOCKS_DATASOURCE_PROXY_ALLOW_INSECURE";
}  // namespace keys

// The error that OpenFeature() wraps when no provider URL is configured; test with Is().
const Error& OpenFeatureProviderDiscoveryNotConfigured();

class CorvaneCfg {
 public:
  CorvaneCfg() = default;
  explicit CorvaneCfg(ConfigMap config) : config_(std::move(config)) {}

  const ConfigMap& Config() const { return config_; }
  // The value of `key`, or "" when absent.
  std::string Get(std::string_view key) const;

  // The key's value when present (even if empty); else the environment variable of the same name;
  // fails when that is empty too.
  Result<std::string> AppURL() const;
  Result<int64_t> ConcurrentQueryCount() const;
  // Parsed anew on every call; absent or empty gives the empty set.
  cv::config::FeatureToggles FeatureToggles() const;
  // 0 when absent or not a signed 64-bit decimal.
  int64_t ResponseLimit() const;
  Result<std::string> UserFacingDefaultError() const;
  // A secret: callers must not log it.
  Result<std::string> PluginAppClientSecret() const;
  Result<SQLConfig> SQL() const;
  Result<OpenFeatureConfig> OpenFeature() const;
  // Without client settings unless the enabled key is exactly "true".
  Result<cv::config::Proxy> Proxy() const;

 private:
  const std::string* find(std::string_view key) const;

  ConfigMap config_;
};

using CorvaneCfgPtr = std::shared_ptr<const CorvaneCfg>;

[[nodiscard]] CorvaneCfgPtr NewCorvaneCfg(ConfigMap config);

// Both absent: equal; one absent: not equal; otherwise the same keys with the same values.
bool Equal(const CorvaneCfg* a, const CorvaneCfg* b);
// Keys that differ between a and b, in no particular order. One absent: all keys of the other.
std::vector<std::string> Diff(const CorvaneCfg* a, const CorvaneCfg* b);
// A short fingerprint of the proxy client key (the last 3 bytes of the PEM-decoded PKCS #8 key, in
// Base64), so that a new key gives new instances. Empty when there is no key; a key that is not a
// PEM private key of at least 3 bytes also gives "" after a warning line that never shows the key.
std::string ProxyHash(const CorvaneCfg* cfg);
// The same, warning through `logger` instead of the default logger.
std::string ProxyHash(const CorvaneCfg* cfg, const log::Logger& logger);

// The call's host configuration in the call context.
[[nodiscard]] Context WithCorvaneConfig(const Context& ctx, CorvaneCfgPtr cfg);
// The context's configuration, or a new empty one; never null.
CorvaneCfgPtr CorvaneConfigFromContext(const Context& ctx);

}  // namespace cv::config
