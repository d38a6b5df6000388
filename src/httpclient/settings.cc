/*
 * Turns the JSON data and decrypted secrets of a data source or app into HTTPSettings, and those
 * into client Options. JSONObject parses the text and offers typed lookups in which a value of the
 * wrong JSON type becomes a fallback instead of an error. ParseHTTPSettings collects the values,
 * the one-argument HTTPClientOptions copies them over, and the overloads taking a context then add
 * what lies outside those settings: custom options, the forced TLS version and, for data sources,
 * labels and the SOCKS proxy. The order matters, since the later steps change the Options built
 * before them.
 */
#include "httpclient/settings.h"

#include <cmath>
#include <limits>
#include <simdjson.h>

#include <fmt/format.h>

#include "core/strings.h"

namespace cv::httpclient {
namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;

// Durations saturate far inside the range of a nanosecond count: the client adds one to a clock
// reading and the transport adds several up, so the largest count that int64 holds would wrap
// there into a deadline in the past and end every request at once. 2^31 s (68 years) leaves room.
constexpr int64_t kMaxDurationSeconds = int64_t{1} << 31;

// The JSON data object; values kept as DOM elements while settings are read.
class JSONObject {
 public:
  // Absent text, empty text and a JSON null all give an object without keys, so callers fall back
  // to their defaults. An array, string, bool or number at the root is an error.
  static Result<JSONObject> Parse(const std::optional<std::string>& text) {
    JSONObject o;
    if (!text || text->empty()) return o;
    // On the heap because the elements point into the parser's document: the parser keeps its
    // address when the JSONObject is moved out through the Result.
    o.parser_ = std::make_unique<simdjson::dom::parser>();
    element root;
    if (auto err = o.parser_->parse(*text).get(root); err)
      return Unexpected(
          NewError(fmt::format("invalid JSON data: {}", simdjson::error_message(err))));
    if (root.type() == element_type::NULL_VALUE) return o;
    simdjson::dom::object obj;
    // The condition is simdjson's error code, so it holds when the root is not an object.
    if (root.get_object().get(obj)) {
      return Unexpected(NewError(fmt::format("json: cannot unmarshal {} into an object of settings",
                                             typeName(root.type()))));
    }
    // A repeated key keeps its last value: {"timeout":5,"timeout":9} reads as 9.
    for (auto [key, value] : obj) o.values_.insert_or_assign(std::string(key), value);
    return o;
  }

  // The map's transparent comparator takes the string_view without building a std::string. The
  // pointer leads into values_, so it must not outlive this object.
  const element* find(std::string_view key) const {
    auto it = values_.find(key);
    return it == values_.end() ? nullptr : &it->second;
  }
  // Only a JSON true counts: the string "true", the number 1 and an absent key all give false.
  bool Bool(std::string_view key) const {
    const element* v = find(key);
    bool out = false;
    return v != nullptr && v->type() == element_type::BOOL && !v->get_bool().get(out) && out;
  }
  // Non-string values (null included) count as absent.
  std::optional<std::string> Text(std::string_view key) const {
    const element* v = find(key);
    std::string_view s;
    if (v == nullptr || v->type() != element_type::STRING || v->get_string().get(s))
      return std::nullopt;
    return std::string(s);
  }
  // Absent: `absent`; present but not a number: 0; otherwise truncated toward zero, saturating.
  int64_t Integer(std::string_view key, int64_t absent) const {
    const element* v = find(key);
    if (v == nullptr) return absent;
    switch (v->type()) {
      case element_type::INT64:
        return v->get_int64().value_unsafe();
      // simdjson reports UINT64 only for integers too large for int64, so 9223372036854775808 and
      // above always saturate.
      case element_type::UINT64:
        return std::numeric_limits<int64_t>::max();
      case element_type::DOUBLE: {
        const double d = std::trunc(v->get_double().value_unsafe());
        // 9.2e18 lies just below 2^63 (about 9.223e18), so the cast below never meets a double
        // outside int64's range, which would be undefined behaviour. 2.9 gives 2, -2.9 gives -2
        // and 1e19 gives the maximum.
        if (d >= 9.2e18) return std::numeric_limits<int64_t>::max();
        if (d <= -9.2e18) return std::numeric_limits<int64_t>::min();
        return static_cast<int64_t>(d);
      }
      default:
        return 0;
    }
  }
  // Saturates at kMaxDurationSeconds either way.
  std::chrono::nanoseconds Seconds(std::string_view key, std::chrono::nanoseconds absent) const {
    // The default serves a missing key only. A "timeout" given as the string "30" goes on to
    // Integer and gives 0 seconds.
    if (find(key) == nullptr) return absent;
    // Clamping before the conversion to nanoseconds keeps the product within int64: 1e12 becomes
    // 2147483648 s, about 2.1e18 ns. Negative durations stay negative.
    const int64_t secs = std::clamp(Integer(key, 0), -kMaxDurationSeconds, kMaxDurationSeconds);
    return std::chrono::seconds(secs);
  }
  // Each value is written back as JSON, so a string keeps its quotes and escapes: {"a": "x"} gives
  // a the three characters "x", quotes included.
  JSONMap Raw() const {
    JSONMap out;
    for (const auto& [key, value] : values_) out.emplace(key, simdjson::minify(value));
    return out;
  }

 private:
  // Names the type of a root that Parse rejects. Parse deals with null and objects before calling
  // this, so the default is left with the number types.
  static std::string_view typeName(element_type t) {
    switch (t) {
      case element_type::ARRAY:
        return "array";
      case element_type::STRING:
        return "string";
      case element_type::BOOL:
        return "bool";
      default:
        return "number";
    }
  }

  std::unique_ptr<simdjson::dom::parser> parser_;  // owns the elements below
  std::map<std::string, element, std::less<>> values_;
};

// A missing map and a missing key both give an empty string, so callers cannot tell an absent
// secret from an empty one.
std::string secret(const std::optional<SecretMap>& secrets, const std::string& key) {
  if (!secrets) return {};
  auto it = secrets->find(key);
  return it == secrets->end() ? std::string() : it->second;
}

Result<JSONObject> parseOr(const std::optional<std::string>& json) {
  return JSONObject::Parse(json);
}

// `json` must be the parsed form of settings.JSONData; the caller passes both so that the text
// need not be parsed here. Without enableSecureSocksProxy the result is a success holding no
// options, which differs from an error.
Result<std::optional<SocksProxyOptions>> proxyOptionsFrom(
    const JSONObject& json, const DataSourceSettingsInput& settings,
    std::optional<config::ClientCfg> client_cfg) {
  if (!json.Bool("enableSecureSocksProxy")) return std::optional<SocksProxyOptions>();
  SocksProxyOptions p;
  p.Enabled = true;
  p.DatasourceName = settings.Name;
  p.DatasourceType = settings.Type;
  SocksProxyAuth auth;
  // Without a user name of its own, the data source authenticates to the proxy with its UID.
  auth.Username = json.Text("secureSocksProxyUsername").value_or(settings.UID);
  auth.Password = secret(settings.DecryptedSecureJSONData, "secureSocksProxyPassword");
  p.Auth = std::move(auth);
  SocksProxyTimeouts t;
  // This is the same "timeout" key that ParseHTTPSettings reads for the HTTP client, so one value
  // in the JSON sets both; only the default is separate.
  t.Timeout = json.Seconds("timeout", std::chrono::seconds(30));
  t.KeepAlive = json.Seconds("keepAlive", std::chrono::seconds(30));
  p.Timeouts = t;
  p.ClientCfg = std::move(client_cfg);
  return std::optional<SocksProxyOptions>(std::move(p));
}

// With the toggle on, minimum and maximum are both set, which leaves TLS 1.3 as the only version.
// It must run after the one-argument HTTPClientOptions, which assigns opts.TLS as a whole and
// would drop these versions.
void applyForceTls13(const Context& ctx, Options& opts) {
  if (!config::CorvaneConfigFromContext(ctx)->FeatureToggles().IsEnabled("pluginsForceTls13"))
    return;
  if (!opts.TLS) opts.TLS = TLSOptions{};
  opts.TLS->MinVersion = kTLSVersion13;
  opts.TLS->MaxVersion = kTLSVersion13;
}

void setCustomOptions(const HTTPSettings& s, Options& opts) {
  // The copy changes the type: JSONMap orders its keys with std::less<>, which makes it a
  // different type from the plain std::map stored here.
  opts.CustomOptions["corvaneData"] =
      std::map<std::string, std::string>(s.JSONData.begin(), s.JSONData.end());
  if (s.SecureJSONData) opts.CustomOptions["corvaneSecureData"] = *s.SecureJSONData;
}

}  // namespace

Result<HTTPSettings> ParseHTTPSettings(const std::optional<std::string>& json_data,
                                       const std::optional<SecretMap>& secrets) {
  auto parsed = JSONObject::Parse(json_data);
  if (!parsed) return Unexpected(parsed.error());
  const JSONObject& j = *parsed;
  const TimeoutOptions d = DefaultTimeoutOptions();

  HTTPSettings s;
  s.Access = j.Text("access").value_or("proxy");
  s.URL = j.Text("url").value_or("");
  s.BasicAuthEnabled = j.Bool("basicAuth");
  if (s.BasicAuthEnabled) {
    s.BasicAuthUser = j.Text("basicAuthUser").value_or("");
    s.BasicAuthPassword = secret(secrets, "basicAuthPassword");
  }
  // Headers are numbered from 1 and the first missing name ends the search: with httpHeaderName1
  // and httpHeaderName3 but no httpHeaderName2, only the first is read.
  for (int i = 1;; ++i) {
    const auto name_key = fmt::format("httpHeaderName{}", i);
    if (j.find(name_key) == nullptr) break;
    auto name = j.Text(name_key);
    // A name that is not a string, or that has no value among the secrets, is skipped without
    // ending the numbering.
    if (!name || !secrets) continue;
    auto value = secrets->find(fmt::format("httpHeaderValue{}", i));
    if (value == secrets->end()) continue;
    s.Header.Add(*name, value->second);
  }
  s.Timeout = j.Seconds("timeout", d.Timeout);
  s.DialTimeout = j.Seconds("dialTimeout", d.DialTimeout);
  s.KeepAlive = j.Seconds("httpKeepAlive", d.KeepAlive);
  s.TLSHandshakeTimeout = j.Seconds("httpTLSHandshakeTimeout", d.TLSHandshakeTimeout);
  s.ExpectContinueTimeout = j.Seconds("httpExpectContinueTimeout", d.ExpectContinueTimeout);
  s.MaxConnsPerHost = j.Integer("httpMaxConnsPerHost", d.MaxConnsPerHost);
  s.MaxIdleConns = j.Integer("httpMaxIdleConns", d.MaxIdleConns);
  s.MaxIdleConnsPerHost = j.Integer("httpMaxIdleConnsPerHost", d.MaxIdleConnsPerHost);
  s.IdleConnTimeout = j.Seconds("httpIdleConnTimeout", d.IdleConnTimeout);
  s.TLSClientAuth = j.Bool("tlsAuth");
  s.TLSAuthWithCACert = j.Bool("tlsAuthWithCACert");
  s.TLSSkipVerify = j.Bool("tlsSkipVerify");
  // Either flag loads the whole group. With tlsSkipVerify alone, the server name and the
  // certificates stay empty.
  if (s.TLSClientAuth || s.TLSAuthWithCACert) {
    s.TLSServerName = j.Text("serverName").value_or("");
    s.TLSCACert = secret(secrets, "tlsCACert");
    s.TLSClientCert = secret(secrets, "tlsClientCert");
    s.TLSClientKey = secret(secrets, "tlsClientKey");
  }
  s.SigV4Auth = j.Bool("sigV4Auth");
  if (s.SigV4Auth) {
    s.SigV4Region = j.Text("sigV4Region").value_or("");
    s.SigV4AssumeRoleARN = j.Text("sigV4AssumeRoleArn").value_or("");
    s.SigV4AuthType = j.Text("sigV4AuthType").value_or("");
    s.SigV4ExternalID = j.Text("sigV4ExternalId").value_or("");
    s.SigV4Profile = j.Text("sigV4Profile").value_or("");
    s.SigV4AccessKey = secret(secrets, "sigV4AccessKey");
    s.SigV4SecretKey = secret(secrets, "sigV4SecretKey");
    s.SigV4SessionToken = secret(secrets, "sigV4SessionToken");
  }
  // Keeps every top-level key, also those not read above, for setCustomOptions to pass on.
  s.JSONData = j.Raw();
  s.SecureJSONData = secrets;
  return s;
}

// Copies without checking or failing. Access, URL and the raw JSON and secret maps are not carried
// over; the callers below add the two maps through setCustomOptions.
Options HTTPClientOptions(const HTTPSettings& s) {
  Options opts;
  opts.Header = s.Header;
  TimeoutOptions t;
  t.Timeout = s.Timeout;
  t.DialTimeout = s.DialTimeout;
  t.KeepAlive = s.KeepAlive;
  t.TLSHandshakeTimeout = s.TLSHandshakeTimeout;
  t.ExpectContinueTimeout = s.ExpectContinueTimeout;
  t.MaxConnsPerHost = s.MaxConnsPerHost;
  t.MaxIdleConns = s.MaxIdleConns;
  t.MaxIdleConnsPerHost = s.MaxIdleConnsPerHost;
  t.IdleConnTimeout = s.IdleConnTimeout;
  opts.Timeouts = t;
  if (s.BasicAuthEnabled) opts.BasicAuth = BasicAuthOptions{s.BasicAuthUser, s.BasicAuthPassword};
  // Without any of the three flags opts.TLS stays unset, which is why applyForceTls13 may have to
  // create it.
  if (s.TLSClientAuth || s.TLSAuthWithCACert || s.TLSSkipVerify) {
    TLSOptions tls;
    tls.CACertificate = s.TLSCACert;
    tls.ClientCertificate = s.TLSClientCert;
    tls.ClientKey = s.TLSClientKey;
    tls.InsecureSkipVerify = s.TLSSkipVerify;
    tls.ServerName = s.TLSServerName;
    opts.TLS = std::move(tls);
  }
  if (s.SigV4Auth) {
    SigV4Config v;
    v.AuthType = s.SigV4AuthType;
    v.Profile = s.SigV4Profile;
    v.AccessKey = s.SigV4AccessKey;
    v.SecretKey = s.SigV4SecretKey;
    v.SessionToken = s.SigV4SessionToken;
    v.AssumeRoleARN = s.SigV4AssumeRoleARN;
    v.ExternalID = s.SigV4ExternalID;
    v.Region = s.SigV4Region;
    opts.SigV4 = std::move(v);
  }
  return opts;
}

Result<Options> HTTPClientOptions(const Context& ctx, const DataSourceSettingsInput& settings) {
  auto parsed = ParseHTTPSettings(settings.JSONData, settings.DecryptedSecureJSONData);
  if (!parsed) return Unexpected(parsed.error());
  HTTPSettings& s = *parsed;
  // The data source's own fields win over the basicAuth keys of the JSON, and BasicAuthEnabled
  // wins over User. They must be applied before the conversion below, which copies the credentials
  // into the options.
  if (settings.BasicAuthEnabled) {
    s.BasicAuthEnabled = true;
    s.BasicAuthUser = settings.BasicAuthUser;
    s.BasicAuthPassword = secret(settings.DecryptedSecureJSONData, "basicAuthPassword");
  } else if (!settings.User.empty()) {
    s.BasicAuthEnabled = true;
    s.BasicAuthUser = settings.User;
    // The plain User field pairs with the secret "password", not with "basicAuthPassword".
    s.BasicAuthPassword = secret(settings.DecryptedSecureJSONData, "password");
  }
  Options opts = HTTPClientOptions(s);
  opts.Labels = {{"datasource_name", settings.Name},
                 {"datasource_uid", settings.UID},
                 {"datasource_type", settings.Type}};
  setCustomOptions(s, opts);
  applyForceTls13(ctx, opts);
  // An error here fails the call even if the JSON does not enable the proxy, because the
  // configuration is read first.
  auto proxy = config::CorvaneConfigFromContext(ctx)->Proxy();
  if (!proxy) return Unexpected(proxy.error());
  auto json = parseOr(settings.JSONData);  // already known to parse
  auto proxy_options = proxyOptionsFrom(*json, settings, proxy->ClientCfg);
  if (!proxy_options) return Unexpected(proxy_options.error());
  opts.ProxyOptions = std::move(*proxy_options);
  return opts;
}

// An app has no instance fields to override basic authentication, so the JSON alone decides it.
// Labels and ProxyOptions are not set here.
Result<Options> HTTPClientOptions(const Context& ctx, const AppSettingsInput& settings) {
  auto parsed = ParseHTTPSettings(settings.JSONData, settings.DecryptedSecureJSONData);
  if (!parsed) return Unexpected(parsed.error());
  Options opts = HTTPClientOptions(*parsed);
  setCustomOptions(*parsed, opts);
  applyForceTls13(ctx, opts);
  return opts;
}

Result<std::optional<SocksProxyOptions>> ProxyOptions(const DataSourceSettingsInput& settings,
                                                      std::optional<config::ClientCfg> client_cfg) {
  auto json = JSONObject::Parse(settings.JSONData);
  if (!json) return Unexpected(json.error());
  return proxyOptionsFrom(*json, settings, std::move(client_cfg));
}

Result<std::optional<SocksProxyOptions>> ProxyOptionsFromContext(
    const Context& ctx, const DataSourceSettingsInput& settings) {
  auto proxy = config::CorvaneConfigFromContext(ctx)->Proxy();
  if (!proxy) return Unexpected(proxy.error());
  return ProxyOptions(settings, proxy->ClientCfg);
}

}  // namespace cv::httpclient
