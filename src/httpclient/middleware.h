// The client middlewares: the default list and each of its members, the reordering hook of the
// Graphite data source, middlewares carried by the call's context, and the bounded body.
//
// Middleware objects are immutable and may be shared by any number of chains and threads. Values
// that a middleware reads per request come from the request's context: the endpoint, Corvane's
// user agent and host configuration, and the carried middlewares.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "httpclient/hooks.h"
#include "httpclient/http.h"
#include "httpclient/options.h"

namespace cv::httpclient {

inline constexpr std::string_view kTracingMiddlewareName = "Tracing";
inline constexpr std::string_view kMetricsMiddlewareName = "datasource_metrics";
inline constexpr std::string_view kBasicAuthMiddlewareName = "BasicAuth";
inline constexpr std::string_view kCustomHeadersMiddlewareName = "CustomHeaders";
inline constexpr std::string_view kUserAgentMiddlewareName = "UserAgent";
inline constexpr std::string_view kContextualMiddlewareName = "contextual-middleware";
inline constexpr std::string_view kErrorSourceMiddlewareName = "ErrorSource";
inline constexpr std::string_view kResponseLimitMiddlewareName = "response-limit";

// Tracing, datasource_metrics, BasicAuth, CustomHeaders, UserAgent, contextual-middleware,
// ErrorSource, response-limit; new objects on every call. Tracing and metrics report to the
// options' doubles or the process's services, and the user agent reads the build hook (hooks.h),
// as they are when a chain is built.
[[nodiscard]] MiddlewareList DefaultMiddlewares();

[[nodiscard]] MiddlewarePtr TracingMiddleware();
[[nodiscard]] MiddlewarePtr DataSourceMetricsMiddleware();
[[nodiscard]] MiddlewarePtr BasicAuthenticationMiddleware();
[[nodiscard]] MiddlewarePtr CustomHeadersMiddleware();
[[nodiscard]] MiddlewarePtr UserAgentMiddleware();
[[nodiscard]] MiddlewarePtr ContextualMiddleware();
[[nodiscard]] MiddlewarePtr ErrorSourceMiddleware();
[[nodiscard]] MiddlewarePtr ResponseLimitMiddleware();

// Moves BasicAuth directly behind contextual-middleware, so that a forwarded Authorization header
// is applied first and wins; the list is returned unchanged when either is missing or BasicAuth
// already comes later.
[[nodiscard]] MiddlewareList ConfigureBasicAuthAfterContextualMiddleware(const Options& options,
                                                                         MiddlewareList list);

// A context that carries `middlewares` after those it already carried. The client's
// contextual-middleware runs them, first one outermost, for requests made with that context.
[[nodiscard]] Context WithContextualMiddleware(const Context& ctx, MiddlewareList middlewares);
// The carried list; empty when none.
MiddlewareList ContextualMiddlewareFromContext(const Context& ctx);

// The operation of the incoming call ("queryData", ...), for the endpoint label of the metrics.
// The handler layer puts it when a call starts.
[[nodiscard]] Context WithEndpointLabel(const Context& ctx, std::string endpoint);
// Corvane's user-agent text of the incoming call, as sent.
[[nodiscard]] Context WithHostUserAgent(const Context& ctx, std::string user_agent);

// The error that a bounded body returns past its limit: "http: response body too large".
const Error& ErrResponseBodyTooLarge();

// A body that yields at most `limit` bytes of `body`. The read that would pass the limit returns
// the bytes up to it; the next and every later read fail with "error: http: response body too
// large, response limit is set to: <limit>" (ErrResponseBodyTooLarge() reachable through it).
// `on_exceeded` runs once, the first time that error is returned. A body of exactly `limit` bytes
// ends normally. Closing it closes `body`.
[[nodiscard]] BodyPtr MaxBytesReader(BodyPtr body, int64_t limit,
                                     std::function<void()> on_exceeded = nullptr);

// A metrics label value from a data-source type: letters and underscores kept, digits kept except
// in front, spaces made underscores, all else dropped. Fails with "label name cannot be empty" or
// "label name only contains invalid chars: %q".
[[nodiscard]] Result<std::string> SanitizeLabelName(std::string_view name);

}  // namespace cv::httpclient
