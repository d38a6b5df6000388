// The options from which an HTTP client is built: time limits and pool sizes, basic
// authentication, TLS material, the secure SOCKS proxy settings, configured headers, labels,
// the middleware list, the build hooks and what the middlewares report to. All records are plain
// values; a built client keeps copies of the values it was built from.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "httpclient/http.h"
#include "httpclient/middleware_services.h"
#include "proxy/dialer.h"
#include "proxy/options.h"

namespace cv::httpclient {

using std::chrono::seconds;

struct TimeoutOptions {
  std::chrono::nanoseconds Timeout = seconds(30);  // the whole exchange, body included; 0: none
  std::chrono::nanoseconds DialTimeout = seconds(10);
  std::chrono::nanoseconds KeepAlive = seconds(30);
  std::chrono::nanoseconds TLSHandshakeTimeout = seconds(10);
  std::chrono::nanoseconds ExpectContinueTimeout = seconds(1);
  int64_t MaxConnsPerHost = 0;  // 0: no limit
  int64_t MaxIdleConns = 100;
  int64_t MaxIdleConnsPerHost = 100;
  std::chrono::nanoseconds IdleConnTimeout = seconds(90);
  bool operator==(const TimeoutOptions&) const = default;
};
inline TimeoutOptions DefaultTimeoutOptions() {
  return {};
}

struct BasicAuthOptions {
  std::string User;
  std::string Password;  // secret
  bool operator==(const BasicAuthOptions&) const = default;
};

inline constexpr uint16_t kTLSVersion12 = 0x0303;
inline constexpr uint16_t kTLSVersion13 = 0x0304;

struct TLSOptions {
  std::string CACertificate;      // PEM
  std::string ClientCertificate;  // PEM
  std::string ClientKey;          // PEM, secret
  bool InsecureSkipVerify = false;
  std::string ServerName;
  uint16_t MinVersion = 0;  // TLS protocol code; 0: not set
  uint16_t MaxVersion = 0;
  bool operator==(const TLSOptions&) const = default;
};

struct SigV4Config {
  std::string AuthType, Profile, Service, AccessKey, SecretKey, SessionToken, AssumeRoleARN,
      ExternalID, Region;
  bool operator==(const SigV4Config&) const = default;
};

using proxy::SocksProxyAuth;
using proxy::SocksProxyOptions;
using proxy::SocksProxyTimeouts;

// The TLS configuration built from TLSOptions (GetTLSConfig). Certificates are PEM texts that
// were checked when the configuration was built.
struct TLSConfig {
  bool InsecureSkipVerify = false;
  std::string ServerName;         // expected certificate name and SNI; empty: the URL's host
  std::string RootCAs;            // PEM; empty: the system roots
  std::string ClientCertificate;  // PEM; empty: no client certificate
  std::string ClientKey;          // PEM, secret
  uint16_t MinVersion = kTLSVersion12;
  uint16_t MaxVersion = 0;  // 0: the newest the library offers
};

// Opens the transport's connections instead of a direct TCP connect (the secure SOCKS proxy
// plugs in here).
using ContextDialer = proxy::ContextDialer;

// The settings of the libcurl transport. ConfigureTransport hooks may change them while the
// client is being built; afterwards they are read-only.
struct TransportSettings {
  TLSConfig TLS;
  bool ProxyFromEnvironment = true;
  std::chrono::nanoseconds DialTimeout = seconds(30);
  std::chrono::nanoseconds KeepAlive = seconds(30);
  std::chrono::nanoseconds ResponseHeaderTimeout{0};  // 0: none
  std::chrono::nanoseconds TLSHandshakeTimeout = seconds(10);
  std::chrono::nanoseconds ExpectContinueTimeout = seconds(1);
  int64_t MaxConnsPerHost = 0;
  int64_t MaxIdleConns = 100;
  int64_t MaxIdleConnsPerHost = 0;  // 0: the transport's small default (2)
  std::chrono::nanoseconds IdleConnTimeout = seconds(90);
  // null: dial directly. Otherwise every new connection (to the target, or to the environment's
  // HTTP proxy when one applies) is opened by it; DialTimeout and KeepAlive then do not apply,
  // since the dialer has its own limits.
  std::shared_ptr<ContextDialer> Dialer;
};

class Transport;
class Client;
struct Options;

// A middleware wraps the next round-tripper. Named middlewares must have unique names within one
// client; an empty name means unnamed. Wrap runs once when a chain is built and may keep what it
// needs of the options.
class Middleware {
 public:
  virtual ~Middleware() = default;
  virtual std::string_view Name() const { return {}; }
  virtual RoundTripperPtr Wrap(const Options& options, RoundTripperPtr next) const = 0;
};
using MiddlewarePtr = std::shared_ptr<const Middleware>;
using MiddlewareList = std::vector<MiddlewarePtr>;

using WrapFunc = std::function<RoundTripperPtr(const Options& options, RoundTripperPtr next)>;
// A middleware from a function; `name` may be empty.
[[nodiscard]] MiddlewarePtr NewMiddleware(std::string name, WrapFunc wrap);
// A middleware that runs `fn` per request with the next round-tripper.
using PerRequestFunc =
    std::function<Result<Response>(const Context& ctx, Request req, RoundTripper& next)>;
[[nodiscard]] MiddlewarePtr NewPerRequestMiddleware(std::string name, PerRequestFunc fn);

using ConfigureMiddlewareFunc =
    std::function<MiddlewareList(const Options& options, MiddlewareList list)>;
using ConfigureClientFunc = std::function<void(const Options& options, Client& client)>;
using ConfigureTransportFunc =
    std::function<void(const Options& options, TransportSettings& transport)>;
using ConfigureTLSConfigFunc = std::function<void(const Options& options, TLSConfig& tls)>;

// A value of CustomOptions: any JSON value kept as its compact JSON text, or a text map.
using CustomOption = std::variant<std::string, std::map<std::string, std::string>>;

struct Options {
  std::optional<TimeoutOptions> Timeouts;  // absent: DefaultTimeoutOptions()
  std::optional<BasicAuthOptions> BasicAuth;
  std::optional<TLSOptions> TLS;
  std::optional<SigV4Config> SigV4;  // carried only; nothing signs requests
  std::optional<SocksProxyOptions> ProxyOptions;
  httpclient::Header Header;  // set on every request
  // "corvaneData": the JSON data object as JSON text; "corvaneSecureData": the secrets map.
  std::map<std::string, CustomOption> CustomOptions;
  std::map<std::string, std::string> Labels;  // datasource_name, datasource_uid, datasource_type
  std::optional<MiddlewareList> Middlewares;  // absent: DefaultMiddlewares()
  ConfigureMiddlewareFunc ConfigureMiddleware;
  ConfigureClientFunc ConfigureClient;
  ConfigureTransportFunc ConfigureTransport;
  ConfigureTLSConfigFunc ConfigureTLSConfig;
  bool ForwardHTTPHeaders = false;
  // What the middlewares report to; null: the process's (middleware_services.h). Tests give
  // their own.
  std::shared_ptr<httpclient::Logger> Logger;
  std::shared_ptr<OutgoingMetrics> Metrics;
  std::shared_ptr<httpclient::Tracer> Tracer;
};

}  // namespace cv::httpclient
