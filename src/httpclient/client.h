// Outgoing HTTP for one data-source instance: the middleware chain built from its options, over
// one libcurl transport that keeps its connection pool across calls. One Client serves all
// threads; it is built once and never changes afterwards.
#pragma once

#include <memory>
#include <optional>

#include "core/context.h"
#include "core/error.h"
#include "httpclient/http.h"
#include "httpclient/options.h"

namespace cv::httpclient {

class Client {
 public:
  Client(RoundTripperPtr transport, std::chrono::nanoseconds timeout)
      : transport_(std::move(transport)), timeout_(timeout) {}
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends `req` through the chain and follows redirects (301, 302, 303, 307, 308; at most 10 in
  // a row), each hop passing the whole chain. The time-out covers the whole exchange, reading the
  // body included. The caller closes the body. Errors are those of RoundTripper, with the
  // client's time-out reported as "context deadline exceeded (Client.Timeout exceeded while
  // awaiting headers)".
  Result<Response> Do(const Context& ctx, Request req);

  // The top of the chain (no redirects, no client time-out).
  RoundTripper& Transport() { return *transport_; }
  const RoundTripperPtr& TransportPtr() const { return transport_; }
  std::chrono::nanoseconds Timeout() const { return timeout_; }
  // For ConfigureClient hooks, at build time only.
  void SetTimeout(std::chrono::nanoseconds timeout) { timeout_ = timeout; }

 private:
  RoundTripperPtr transport_;
  std::chrono::nanoseconds timeout_;
};
using ClientPtr = std::shared_ptr<Client>;

struct ProviderOptions {
  std::optional<TimeoutOptions> Timeout;
  std::optional<TLSOptions> TLS;
  std::optional<MiddlewareList> Middlewares;    // appended behind each client's own list
  ConfigureMiddlewareFunc ConfigureMiddleware;  // runs after the client's own hook
  ConfigureClientFunc ConfigureClient;
  ConfigureTransportFunc ConfigureTransport;
  ConfigureTLSConfigFunc ConfigureTLSConfig;
};

class Provider {
 public:
  explicit Provider(ProviderOptions opts) : Opts(std::move(opts)) {}
  // A client from the provider's settings merged with `options` (or the provider's settings
  // alone). Fails as New does.
  [[nodiscard]] Result<ClientPtr> New(std::optional<Options> options = std::nullopt) const;
  ProviderOptions Opts;
};

// Without options: default timeouts and the default middleware list.
[[nodiscard]] Provider NewProvider(std::optional<ProviderOptions> opts = std::nullopt);

// A client whose chain is built by GetTransport. Fails with "failed to parse TLS CA PEM
// certificate", the key-pair loader's error, the proxy's error, or "middleware with name %s
// already exists".
[[nodiscard]] Result<ClientPtr> New(std::optional<Options> options = std::nullopt);
// The transport wrapped in the options' middleware chain; without options a plain transport with
// the library defaults and no middleware.
[[nodiscard]] Result<RoundTripperPtr> GetTransport(std::optional<Options> options = std::nullopt);
// Without options (or without TLS options): system roots and full verification.
[[nodiscard]] Result<TLSConfig> GetTLSConfig(std::optional<Options> options = std::nullopt);

// The transport settings for `options` (completed with the defaults) and `tls`.
TransportSettings TransportSettingsFor(const Options& options, TLSConfig tls);
// The libcurl transport; safe for concurrent use. Fails when the settings cannot be applied.
[[nodiscard]] Result<RoundTripperPtr> NewTransport(TransportSettings settings);

// Wraps `transport` in `list`, first element outermost. Fails with "middleware with name %s
// already exists" when two named middlewares share a name.
[[nodiscard]] Result<RoundTripperPtr> BuildChain(const Options& options, const MiddlewareList& list,
                                                 RoundTripperPtr transport);

}  // namespace cv::httpclient
