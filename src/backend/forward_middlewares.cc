#include "backend/forward_middlewares.h"

#include <fmt/format.h>

#include "backend/middleware_util.h"
#include "core/strings.h"
#include "httpclient/middleware.h"
#include "httpclient/options.h"
#include "log/log.h"

namespace cv::backend {

namespace {

// Spelled-out ASCII ranges keep the answer independent of the process locale, which the isalnum
// family would consult.
bool isTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool isHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!isTokenChar(c)) return false;
  }
  return true;
}

// No control byte but the tab: the client refuses such a value and with it the whole request.
bool isHeaderValue(std::string_view value) {
  // The bytes must be unsigned: as signed char, those from 0x80 up would be negative, compare
  // below 0x20 and get UTF-8 values refused. An empty value passes.
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

// Compares case-sensitively, so the caller has to canonicalise the name first; "content-length" as
// received would not match.
bool isFramingHeader(std::string_view canonical) {
  return canonical == "Host" || canonical == "Content-Length" || canonical == "Transfer-Encoding";
}

// Past these sizes forwarded values are dropped: servers refuse header lines far shorter (8 KiB is
// common), and libcurl fails a request whose head passes 1 MiB as if memory had run out, which
// would end the query instead of one header.
constexpr size_t kMaxForwardedValueBytes = 64 * 1024;
// Counts names as well as values, with the name counted again for each of its values.
constexpr size_t kMaxForwardedBytes = 256 * 1024;

void logDropped(const log::Logger& logger, const Context& ctx, std::string_view name,
                std::string_view reason) {
  // Never the value: forwarded headers carry credentials.
  logger.FromContext(ctx).Warn("Forwarded header dropped", "header", name, "reason", reason);
}

// The forwardable part of `headers`, as the client's header set.
httpclient::Header forwardable(const log::Logger& logger, const Context& ctx,
                               const HttpHeaders& headers) {
  // Filtering works per value, so a header with one bad value still forwards its good ones. Only
  // accepted values add to total: after four values of 60 KiB (about 240 KiB) a fifth is dropped,
  // yet a following one of 10 KiB still fits.
  httpclient::Header out;
  size_t total = 0;
  for (const auto& [name, values] : headers) {
    if (!isHeaderName(name)) {
      logDropped(logger, ctx, name, "not a header name");
      continue;
    }
    // Skipped without a warning, unlike the drops around it. These headers describe the incoming
    // message and its body, and would contradict the outgoing one.
    if (isFramingHeader(CanonicalHeaderKey(name))) continue;
    for (const std::string& v : values) {
      if (!isHeaderValue(v)) {
        logDropped(logger, ctx, name, "value holds a control character");
      } else if (v.size() > kMaxForwardedValueBytes) {
        logDropped(logger, ctx, name,
                   fmt::format("value of {} bytes is over the limit of {}", v.size(),
                               kMaxForwardedValueBytes));
      } else if (total + name.size() + v.size() > kMaxForwardedBytes) {
        logDropped(logger, ctx, name,
                   fmt::format("forwarded headers are over the limit of {} bytes in all",
                               kMaxForwardedBytes));
      } else {
        total += name.size() + v.size();
        out.Add(name, v);
      }
    }
  }
  return out;
}

// Builds the client middleware that adds the headers. The set is captured by value at both levels,
// because the round tripper runs after this function has returned and may serve several requests
// of the call.
httpclient::MiddlewarePtr headerForwarding(httpclient::Header headers) {
  return httpclient::NewMiddleware(
      "", [headers = std::move(headers)](const httpclient::Options& options,
                                         httpclient::RoundTripperPtr next) {
        // Returning next itself leaves this client without any wrapper, so the option is tested
        // when the client's chain is put together and not on each request.
        if (!options.ForwardHTTPHeaders) return next;
        return httpclient::NewRoundTripperFunc(
            [headers, next](const Context& ctx, httpclient::Request req) {
              // The forwarded set can hold Authorization and Cookie, which must not reach a host
              // the request was merely redirected to.
              if (req.cross_host_redirect) return next->RoundTrip(ctx, std::move(req));
              for (const auto& [name, values] : headers.All()) {
                const std::vector<std::string>* have = req.header.Values(name);
                // Tested once per name, before any of its values is added, so a header with two
                // values is forwarded whole. A name present with an empty list counts as absent.
                if (have != nullptr && !have->empty()) continue;
                for (const std::string& v : values) req.header.Add(name, v);
              }
              return next->RoundTrip(ctx, std::move(req));
            });
      });
}

Context withForwardedHeaders(const log::Logger& logger, const Context& ctx,
                             const HttpHeaders& headers) {
  if (headers.empty()) return ctx;
  httpclient::Header usable = forwardable(logger, ctx, headers);
  // When filtering has removed everything, the Context is returned as it came, so no client
  // middleware is installed for nothing.
  if (usable.Empty()) return ctx;
  return httpclient::WithContextualMiddleware(ctx, {headerForwarding(std::move(usable))});
}

class HeaderMiddleware final : public BaseHandler {
 public:
  HeaderMiddleware(std::shared_ptr<Handler> next, log::Logger logger)
      : BaseHandler(std::move(next)), logger_(std::move(logger)) {}

  Result<QueryDataResponse> QueryData(const Context& ctx, const QueryDataRequest& req) override {
    return next().QueryData(withForwardedHeaders(logger_, ctx, req.GetHTTPHeaders()), req);
  }
  Result<CheckHealthResult> CheckHealth(const Context& ctx,
                                        const CheckHealthRequest& req) override {
    return next().CheckHealth(withForwardedHeaders(logger_, ctx, req.GetHTTPHeaders()), req);
  }
  Status CallResource(const Context& ctx, const CallResourceRequest& req,
                      CallResourceResponseSender& sender) override {
    return next().CallResource(withForwardedHeaders(logger_, ctx, req.GetHTTPHeaders()), req,
                               sender);
  }

 private:
  log::Logger logger_;
};

constexpr std::string_view kFromAlert = "FromAlert";

Context withAlertHeader(const Context& ctx, std::string_view value) {
  // A missing header arrives here as an empty value, so both cases leave the Context alone. A
  // value with a control character is left out too, without a warning.
  if (value.empty() || !isHeaderValue(value)) return ctx;
  auto mw = httpclient::NewPerRequestMiddleware(
      "", [value = std::string(value)](const Context& c, httpclient::Request req,
                                       httpclient::RoundTripper& next) {
        // Uses Set without first looking at what the request holds, whereas the header forwarding
        // above gives way to a header already present.
        req.header.Set(kFromAlert, value);
        return next.RoundTrip(c, std::move(req));
      });
  return httpclient::WithContextualMiddleware(ctx, {std::move(mw)});
}

// The fromAlert overloads cover the header shapes of the different requests, and overload
// resolution picks one from the type of req.Headers. The returned view points into the request's
// map and must not outlive it; withAlertHeader copies it into a string before storing it.
std::string_view fromAlert(const std::optional<StringHeaderMap>& headers) {
  if (!headers) return {};
  auto it = headers->find(std::string(kFromAlert));
  return it == headers->end() ? std::string_view() : std::string_view(it->second);
}

std::string_view fromAlert(const StringHeaderMap& headers) {
  auto it = headers.find(std::string(kFromAlert));
  return it == headers.end() ? std::string_view() : std::string_view(it->second);
}

// With several values only the first counts: {"FromAlert": ["true", "x"]} gives "true". A key with
// an empty list is treated like a missing key, which also keeps front() off an empty vector.
std::string_view fromAlert(const ListHeaderMap& headers) {
  auto it = headers.find(std::string(kFromAlert));
  if (it == headers.end() || it->second.empty()) return {};
  return it->second.front();
}

class AlertForwarderMiddleware final : public BaseHandler {
 public:
  using BaseHandler::BaseHandler;

  Result<QueryDataResponse> QueryData(const Context& ctx, const QueryDataRequest& req) override {
    return next().QueryData(withAlertHeader(ctx, fromAlert(req.Headers)), req);
  }
  Result<CheckHealthResult> CheckHealth(const Context& ctx,
                                        const CheckHealthRequest& req) override {
    return next().CheckHealth(withAlertHeader(ctx, fromAlert(req.Headers)), req);
  }
  Status CallResource(const Context& ctx, const CallResourceRequest& req,
                      CallResourceResponseSender& sender) override {
    return next().CallResource(withAlertHeader(ctx, fromAlert(req.Headers)), req, sender);
  }
};

}  // namespace

// The factory keeps its own logger and copies it into each handler it creates, so it can be used
// for more than one chain.
std::shared_ptr<HandlerMiddleware> NewHeaderMiddleware(log::Logger logger) {
  return HandlerMiddlewareFunc(
      [logger = std::move(logger)](std::shared_ptr<Handler> next) -> std::shared_ptr<Handler> {
        return std::make_shared<HeaderMiddleware>(std::move(next), logger);
      });
}

std::shared_ptr<HandlerMiddleware> NewAlertForwarderMiddleware() {
  return MiddlewareOf<AlertForwarderMiddleware>();
}

}  // namespace cv::backend
