#include "backend/forward_middlewares.h"

#include "backend/middleware_util.h"
#include "core/strings.h"
#include "httpclient/middleware.h"
#include "httpclient/options.h"

namespace cv::backend {

namespace {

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

bool isHeaderValue(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool isFramingHeader(std::string_view canonical) {
  return canonical == "Host" || canonical == "Content-Length" || canonical == "Transfer-Encoding";
}

// The forwardable part of `headers`, as the client's header set.
httpclient::Header forwardable(const HttpHeaders& headers) {
  httpclient::Header out;
  for (const auto& [name, values] : headers) {
    if (!isHeaderName(name) || isFramingHeader(CanonicalHeaderKey(name))) continue;
    for (const std::string& v : values) {
      if (isHeaderValue(v)) out.Add(name, v);
    }
  }
  return out;
}

httpclient::MiddlewarePtr headerForwarding(httpclient::Header headers) {
  return httpclient::NewMiddleware(
      "", [headers = std::move(headers)](const httpclient::Options& options,
                                         httpclient::RoundTripperPtr next) {
        if (!options.ForwardHTTPHeaders) return next;
        return httpclient::NewRoundTripperFunc(
            [headers, next](const Context& ctx, httpclient::Request req) {
              for (const auto& [name, values] : headers.All()) {
                const std::vector<std::string>* have = req.header.Values(name);
                if (have != nullptr && !have->empty()) continue;
                for (const std::string& v : values) req.header.Add(name, v);
              }
              return next->RoundTrip(ctx, std::move(req));
            });
      });
}

Context withForwardedHeaders(const Context& ctx, const HttpHeaders& headers) {
  if (headers.empty()) return ctx;
  httpclient::Header usable = forwardable(headers);
  if (usable.Empty()) return ctx;
  return httpclient::WithContextualMiddleware(ctx, {headerForwarding(std::move(usable))});
}

class HeaderMiddleware final : public BaseHandler {
 public:
  using BaseHandler::BaseHandler;

  Result<QueryDataResponse> QueryData(const Context& ctx, const QueryDataRequest& req) override {
    return next().QueryData(withForwardedHeaders(ctx, req.GetHTTPHeaders()), req);
  }
  Result<CheckHealthResult> CheckHealth(const Context& ctx, const CheckHealthRequest& req) override {
    return next().CheckHealth(withForwardedHeaders(ctx, req.GetHTTPHeaders()), req);
  }
  Status CallResource(const Context& ctx, const CallResourceRequest& req,
                      CallResourceResponseSender& sender) override {
    return next().CallResource(withForwardedHeaders(ctx, req.GetHTTPHeaders()), req, sender);
  }
};

constexpr std::string_view kFromAlert = "FromAlert";

Context withAlertHeader(const Context& ctx, std::string_view value) {
  if (value.empty() || !isHeaderValue(value)) return ctx;
  auto mw = httpclient::NewPerRequestMiddleware(
      "", [value = std::string(value)](const Context& c, httpclient::Request req,
                                       httpclient::RoundTripper& next) {
        req.header.Set(kFromAlert, value);
        return next.RoundTrip(c, std::move(req));
      });
  return httpclient::WithContextualMiddleware(ctx, {std::move(mw)});
}

std::string_view fromAlert(const std::optional<StringHeaderMap>& headers) {
  if (!headers) return {};
  auto it = headers->find(std::string(kFromAlert));
  return it == headers->end() ? std::string_view() : std::string_view(it->second);
}

std::string_view fromAlert(const StringHeaderMap& headers) {
  auto it = headers.find(std::string(kFromAlert));
  return it == headers.end() ? std::string_view() : std::string_view(it->second);
}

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
  Result<CheckHealthResult> CheckHealth(const Context& ctx, const CheckHealthRequest& req) override {
    return next().CheckHealth(withAlertHeader(ctx, fromAlert(req.Headers)), req);
  }
  Status CallResource(const Context& ctx, const CallResourceRequest& req,
                      CallResourceResponseSender& sender) override {
    return next().CallResource(withAlertHeader(ctx, fromAlert(req.Headers)), req, sender);
  }
};

}  // namespace

std::shared_ptr<HandlerMiddleware> NewHeaderMiddleware() { return MiddlewareOf<HeaderMiddleware>(); }

std::shared_ptr<HandlerMiddleware> NewAlertForwarderMiddleware() {
  return MiddlewareOf<AlertForwarderMiddleware>();
}

}  // namespace cv::backend
