// The HTTP settings of a data source, read from its JSON data and decrypted secrets, and their
// conversion into client Options. Pure functions of their inputs (plus the host configuration
// that the context carries); safe from any thread.
//
// A text key (access, url, basicAuthUser, serverName, the SigV4 texts, the header names,
// secureSocksProxyUsername) whose value is not a JSON string, null included, is treated as
// absent. Durations saturate at ±2^31 seconds, integer limits at the range of int64.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "config/corvane_cfg.h"
#include "core/context.h"
#include "core/error.h"
#include "httpclient/http.h"
#include "httpclient/options.h"

namespace cv::httpclient {

using SecretMap = std::map<std::string, std::string>;
// Top-level keys of the JSON data object, each value as its compact JSON text.
using JSONMap = std::map<std::string, std::string, std::less<>>;

struct HTTPSettings {
  std::string Access;
  std::string URL;
  bool BasicAuthEnabled = false;
  std::string BasicAuthUser;
  std::string BasicAuthPassword;  // secret
  httpclient::Header Header;
  std::chrono::nanoseconds Timeout{0};
  std::chrono::nanoseconds DialTimeout{0};
  std::chrono::nanoseconds KeepAlive{0};
  std::chrono::nanoseconds TLSHandshakeTimeout{0};
  std::chrono::nanoseconds ExpectContinueTimeout{0};
  int64_t MaxConnsPerHost = 0;
  int64_t MaxIdleConns = 0;
  int64_t MaxIdleConnsPerHost = 0;
  std::chrono::nanoseconds IdleConnTimeout{0};
  bool TLSClientAuth = false;
  bool TLSAuthWithCACert = false;
  bool TLSSkipVerify = false;
  std::string TLSServerName;
  std::string TLSCACert;      // secret
  std::string TLSClientCert;  // secret
  std::string TLSClientKey;   // secret
  bool SigV4Auth = false;
  std::string SigV4Region, SigV4AssumeRoleARN, SigV4AuthType, SigV4ExternalID, SigV4Profile;
  std::string SigV4AccessKey, SigV4SecretKey, SigV4SessionToken;  // secrets
  JSONMap JSONData;
  std::optional<SecretMap> SecureJSONData;
};

// What this module reads of a data source's instance settings.
struct DataSourceSettingsInput {
  std::string UID;
  std::string Name;
  std::string Type;
  std::string URL;
  std::string User;
  bool BasicAuthEnabled = false;
  std::string BasicAuthUser;
  std::optional<std::string> JSONData;  // JSON text; absent or empty: no settings
  std::optional<SecretMap> DecryptedSecureJSONData;
};

struct AppSettingsInput {
  std::optional<std::string> JSONData;
  std::optional<SecretMap> DecryptedSecureJSONData;
};

// Fails with the JSON decoding error when `json_data` is not one JSON object.
[[nodiscard]] Result<HTTPSettings> ParseHTTPSettings(const std::optional<std::string>& json_data,
                                                     const std::optional<SecretMap>& secrets);

[[nodiscard]] Options HTTPClientOptions(const HTTPSettings& settings);
// The options of a data source's client. Reads the feature toggles and the secure SOCKS proxy
// settings from the host configuration that `ctx` carries. A failure to read the proxy settings
// returns that error (the options built so far are then of no use).
[[nodiscard]] Result<Options> HTTPClientOptions(const Context& ctx,
                                                const DataSourceSettingsInput& settings);
[[nodiscard]] Result<Options> HTTPClientOptions(const Context& ctx,
                                                const AppSettingsInput& settings);

// Absent (and no error) unless the JSON data has enableSecureSocksProxy set to true.
[[nodiscard]] Result<std::optional<SocksProxyOptions>> ProxyOptions(
    const DataSourceSettingsInput& settings, std::optional<config::ClientCfg> client_cfg);
// Takes the proxy client settings from the host configuration that `ctx` carries.
[[nodiscard]] Result<std::optional<SocksProxyOptions>> ProxyOptionsFromContext(
    const Context& ctx, const DataSourceSettingsInput& settings);

}  // namespace cv::httpclient
