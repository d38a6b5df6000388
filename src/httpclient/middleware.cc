/*
 * Turns client options into a chain of links around a round-tripper, where a link can edit the
 * request, call the next one and work on the answer. Wrap runs when a chain is built and
 * precomputes what it can, or returns `next` itself when its options ask for nothing; the lambda
 * handed to step() then runs per request, possibly on several threads at once. Per-call settings
 * travel in the Context under the private key types below and must be attached before the request
 * is sent. Size counting and the response limit wrap the body, so they take effect while the
 * caller reads, after the links have returned.
 */
#include "httpclient/middleware.h"

#include <atomic>
#include <cstdlib>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <re2/re2.h>

#include "config/corvane_cfg.h"
#include "core/strings.h"
#include "core/url.h"
#include "errsource/errsource.h"
#include "httpclient/client.h"
#include "httpclient/header_access_internal.h"
#include "httpclient/lookup_cache_internal.h"
#include "httpclient/middleware_internal.h"
#include "httpclient/middleware_services.h"
#include "tracing/tracing.h"

namespace cv::httpclient {
namespace {

using Clock = std::chrono::steady_clock;

// The key types are never instantiated: the type itself selects the entry in a Context and `Type`
// names what is stored there. Being local to this namespace, they can be reached only through the
// With... and ...FromContext functions below.
struct ContextualMiddlewareKey {
  using Type = MiddlewareList;
};
struct EndpointKey {
  using Type = std::string;
};
struct HostUserAgentKey {
  using Type = std::string;
};

class FuncMiddleware final : public Middleware {
 public:
  FuncMiddleware(std::string name, WrapFunc wrap)
      : name_(std::move(name)), wrap_(std::move(wrap)) {}
  std::string_view Name() const override { return name_; }
  RoundTripperPtr Wrap(const Options& options, RoundTripperPtr next) const override {
    return wrap_(options, std::move(next));
  }

 private:
  std::string name_;
  WrapFunc wrap_;
};

// A link of the chains built here. Links hand the request to a next link by reference, so a
// request is moved once into the chain and once out of it, not once per link: a move of a request
// and the destruction of the emptied one cost about as much as a small middleware's work.
class Link : public RoundTripper {
 public:
  // `req` is this call's own copy, so Forward may empty it through the reference. Being final, it
  // leaves Forward as the one place where a link puts its work.
  Result<Response> RoundTrip(const Context& ctx, Request req) final { return Forward(ctx, req); }
  // Takes over `req`: it is left moved from.
  virtual Result<Response> Forward(const Context& ctx, Request& req) = 0;
};

// The round-tripper behind a link: another link is called by reference, anything else by value.
class Next {
 public:
  // The cast is done once here rather than per request. It reads rt_, not the moved-from `rt`, so
  // rt_ must stay declared before link_. `rt` must not be null.
  explicit Next(RoundTripperPtr rt) : rt_(std::move(rt)), link_(dynamic_cast<Link*>(rt_.get())) {}
  Result<Response> RoundTrip(const Context& ctx, Request&& req) const {
    // On the link path no Request is constructed at all: `req` goes on as a reference to the
    // caller's object. In both cases the caller must treat it as moved from afterwards.
    return link_ != nullptr ? link_->Forward(ctx, req) : rt_->RoundTrip(ctx, std::move(req));
  }
  RoundTripper& get() const { return *rt_; }

 private:
  RoundTripperPtr rt_;
  // Points into the object rt_ owns, or is null when that object is not a Link.
  Link* link_;
};

// Runs `fn(ctx, Request&&, const Next&)` around the next round-tripper.
template <class Fn>
class Step final : public Link {
 public:
  // `fn` is shared by all calls through this link, so whatever it captures must bear concurrent
  // use.
  Step(RoundTripperPtr next, Fn fn) : next_(std::move(next)), fn_(std::move(fn)) {}
  Result<Response> Forward(const Context& ctx, Request& req) override {
    return fn_(ctx, std::move(req), next_);
  }

 private:
  Next next_;
  Fn fn_;
};

// Exists so that the lambda's unnamed type is deduced; a Step could not be spelled out with it at
// the call site.
template <class Fn>
RoundTripperPtr step(RoundTripperPtr next, Fn fn) {
  return std::make_shared<Step<Fn>>(std::move(next), std::move(fn));
}

std::shared_ptr<Logger> loggerOf(const Options& o) {
  return o.Logger ? o.Logger : ProcessLogger();
}

std::string base64(std::string_view in) {
  // Base64 yields 4 characters per started group of 3 bytes: 5 input bytes give 4 * ((5 + 2) / 3)
  // = 8. EVP_EncodeBlock also writes a closing NUL, which lands on the string's own terminator.
  std::string out(4 * ((in.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()),
                                static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// `method` in all lower or all upper case equals `lower`.
bool sameInOneCase(std::string_view method, std::string_view lower) {
  if (method.size() != lower.size()) return false;
  if (method == lower) return true;
  // Compares against the upper-case form of `lower`, which must consist of the letters a to z.
  // "GET" matches "get", while the mixed "Get" fails at its second character.
  for (size_t i = 0; i < method.size(); ++i)
    if (method[i] != lower[i] - ('a' - 'A')) return false;
  return true;
}

// Maps the method to a fixed set of labels, so that arbitrary method strings cannot create new
// metric series. "POST" and "post" both give "post"; "Post" or "PROPFIND" give "unknown".
std::string_view methodLabel(std::string_view method) {
  static constexpr std::string_view kKnown[] = {"get",   "put",    "head",   "post",    "patch",
                                                "trace", "delete", "notify", "connect", "options"};
  for (std::string_view known : kKnown) {
    if (sameInOneCase(method, known)) return known;
  }
  return "unknown";
}

// Counts the bytes read and reports them once, when the body is closed.
class CountingBody final : public BodyReader {
 public:
  CountingBody(BodyPtr inner, std::shared_ptr<BoundRequestMetrics> report)
      : inner_(std::move(inner)), report_(std::move(report)) {}
  // Reports a body that was dropped without Close. After an explicit Close this runs it a second
  // time, which BodyReader allows and the exchange in Close makes harmless.
  ~CountingBody() override { Close(); }
  Result<size_t> Read(const Context& ctx, std::span<char> out) override {
    auto n = inner_->Read(ctx, out);
    // A failed read adds nothing. The total is what the reader pulled, not the Content-Length: a
    // body of 500 bytes abandoned after 100 is reported as 100.
    if (n) bytes_ += static_cast<int64_t>(*n);
    return n;
  }
  void Close() override {
    inner_->Close();
    // Emptying report_ is what keeps the report to one per body, and it also releases the metrics
    // object early.
    if (report_) std::exchange(report_, nullptr)->ObserveResponseSize(bytes_);
  }

 private:
  BodyPtr inner_;
  std::shared_ptr<BoundRequestMetrics> report_;
  int64_t bytes_ = 0;
};

// Passes on at most `limit` bytes of the inner body and then fails. With a limit of 5, a body of 8
// bytes and a buffer of 16, the first read asks for 6 bytes; if it gets them it returns 5, and the
// next read fails. A body of exactly 5 bytes ends normally.
class BoundedBody final : public BodyReader {
 public:
  BoundedBody(BodyPtr inner, int64_t limit, std::function<void()> on_exceeded)
      : inner_(std::move(inner)),
        limit_(limit),
        remaining_(limit),
        on_exceeded_(std::move(on_exceeded)) {}
  ~BoundedBody() override { Close(); }

  Result<size_t> Read(const Context& ctx, std::span<char> out) override {
    // Once over the limit the inner body is not read again, so the later reads repeat the one
    // stored error.
    if (over_) return exceeded();
    // Answered before the limit is looked at, since 0 for an empty buffer does not mean the end of
    // the body.
    if (out.empty()) return 0;
    const auto allowed = static_cast<uint64_t>(remaining_);
    // A buffer that fits in the remaining allowance cannot overrun it, so no extra byte is needed.
    if (out.size() <= allowed) return take(inner_->Read(ctx, out));
    // One byte past the limit tells a body of exactly `limit` bytes from a longer one.
    if (allowed == 0) {
      // With nothing left to hand out, returning 0 would look like the end of the body. The probe
      // byte goes to a local, so the caller's buffer stays untouched, and its arrival means the
      // error is due now.
      char probe;
      auto n = inner_->Read(ctx, std::span<char>(&probe, 1));
      if (!n) return n;
      if (*n == 0) return 0;
      over_ = true;
      return exceeded();
    }
    // `allowed + 1` stays within the buffer because out.size() is greater than `allowed` here.
    auto n = inner_->Read(ctx, out.first(allowed + 1));
    if (!n) return n;
    if (*n <= allowed) return take(std::move(n));
    // The extra byte has been taken from the inner body and is dropped; it may sit in the caller's
    // buffer just past the returned count.
    over_ = true;
    remaining_ = 0;
    return allowed;  // the bytes up to the limit now; the error on the next read
  }
  void Close() override { inner_->Close(); }

 private:
  Result<size_t> take(Result<size_t> n) {
    if (n) remaining_ -= static_cast<int64_t>(*n);
    return n;
  }
  // Builds the error on first use and keeps it. For a limit of 5 the text is "error: http:
  // response body too large, response limit is set to: 5", with the shared error as its cause so
  // that callers can match on it.
  Result<size_t> exceeded() {
    if (!error_) {
      error_ = WrapWithText(fmt::format("error: {}, response limit is set to: {}",
                                        ErrResponseBodyTooLarge().Text(), limit_),
                            {ErrResponseBodyTooLarge()});
      // Runs at most once per body, and only when the error is delivered: a caller that stops
      // after the last allowed bytes does not trigger it.
      if (on_exceeded_) std::exchange(on_exceeded_, nullptr)();
    }
    return Unexpected(*error_);
  }

  BodyPtr inner_;
  int64_t limit_;
  // Bytes that may still be handed out; stays between 0 and limit_, which the cast to unsigned in
  // Read relies on.
  int64_t remaining_;
  bool over_ = false;
  std::optional<Error> error_;
  std::function<void()> on_exceeded_;
};

// Reads the process-wide limit in bytes; 0 means none. Unset, empty, malformed, overflowing and
// non-positive values all give 0.
int64_t envResponseLimit() {
  const char* raw = std::getenv("CV_DATAPROXY_RESPONSE_LIMIT");
  if (raw == nullptr || *raw == '\0') return 0;
  std::string_view text(raw);
  size_t i = (text.front() == '+' || text.front() == '-') ? 1 : 0;
  if (i == text.size()) return 0;
  // strtoll alone would accept leading blanks and stop quietly at trailing text, reading "10MB" as
  // 10. Only an optional sign followed by digits gets past this loop.
  for (size_t j = i; j < text.size(); ++j)
    if (text[j] < '0' || text[j] > '9') return 0;
  // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would
  // otherwise reject a good value.
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(raw, &end, 10);
  if (errno == ERANGE || v < 1) return 0;
  return v;
}

// A missing label gives an empty string, so the result cannot tell "absent" from "set to empty".
std::string labelOr(const Options& o, const char* key) {
  auto it = o.Labels.find(key);
  return it == o.Labels.end() ? std::string() : it->second;
}

class Tracing final : public Middleware {
 public:
  std::string_view Name() const override { return kTracingMiddlewareName; }
  RoundTripperPtr Wrap(const Options& options, RoundTripperPtr next) const override {
    std::shared_ptr<Tracer> current =
        options.Tracer ? options.Tracer : NewClientTracer(tracing::DefaultTracer());
    return step(std::move(next), [tracer = std::move(current), labels = options.Labels](
                                     const Context& ctx, Request&& req, const Next& next) {
      auto [span, span_ctx] = tracer->StartClientSpan(ctx, "HTTP Outgoing Request");
      // Done before the sampling check, so the trace context is handed to the tracer for the
      // outgoing headers even when the span itself records nothing.
      tracer->Inject(span_ctx, req.header);
      // Tracing off or the trace not sampled: the span would drop what it is told.
      if (!span->IsRecording()) {
        auto resp = next.RoundTrip(span_ctx, std::move(req));
        span->End();
        return resp;
      }
      for (const auto& [key, value] : labels) span->SetAttribute(key, value);
      // The span must be told about the request before the next step, which moves `req` away.
      span->SetAttribute("http.url", url::RedactPassword(req.url, url::kPasswordMask));
      span->SetAttribute("http.method", req.method);
      auto resp = next.RoundTrip(span_ctx, std::move(req));
      if (!resp) {
        span->SetError("request failed", &resp.error());
      } else {
        // Leaves out both an unknown length (-1) and an empty body (0).
        if (resp->content_length > 0)
          span->SetAttribute("http.content_length", resp->content_length);
        span->SetAttribute("http.status_code", static_cast<int64_t>(resp->status_code));
        if (resp->status_code >= 400)
          span->SetError(fmt::format("error with HTTP status code {}", resp->status_code), nullptr);
      }
      // The span ends once the response head is in; the time spent reading the body is not part of
      // it.
      span->End();
      return resp;
    });
  }
};

class DataSourceMetrics final : public Middleware {
 public:
  std::string_view Name() const override { return kMetricsMiddlewareName; }
  RoundTripperPtr Wrap(const Options& options, RoundTripperPtr next) const override {
    auto type = options.Labels.find("datasource_type");
    // Without a type label there is nothing to file the metrics under, so no link is added and
    // requests bypass this middleware entirely.
    if (type == options.Labels.end()) return next;
    auto sanitized = SanitizeLabelName(type->second);
    if (!sanitized) {
      loggerOf(options)->Log(LogLevel::Error, "failed to sanitize datasource type",
                             {{"error", sanitized.error().Text()}}, nullptr);
      return next;
    }
    const bool proxy = options.ProxyOptions && options.ProxyOptions->Enabled;
    auto state =
        std::make_shared<State>(options.Metrics ? options.Metrics : ProcessOutgoingMetrics(),
                                *sanitized, proxy ? "true" : "false");
    return step(std::move(next), [state = std::move(state)](const Context& ctx, Request&& req,
                                                            const Next& next) {
      // Requests without an endpoint label share the entry with the empty key.
      const std::string* endpoint = ctx.Value<EndpointKey>();
      const std::string_view ep =
          endpoint != nullptr ? std::string_view(*endpoint) : std::string_view();
      // bind runs inside the cache's lock on an endpoint's first request, so it must not call back
      // into the cache. The returned pointer stays valid as long as `state`, since entries are not
      // removed.
      const auto* cached = state->by_endpoint.Find(ep, [&] { return state->bind(ep); });
      // Reached when the cache is full and the endpoint is new: this request then binds its own
      // series, and the shared_ptr keeps it alive for `bound` below.
      const std::shared_ptr<BoundRequestMetrics> uncached =
          cached == nullptr ? state->bind(ep) : nullptr;
      BoundRequestMetrics& bound = cached != nullptr ? **cached : *uncached;
      const std::string_view method = methodLabel(req.method);
      const auto start = Clock::now();
      bound.AddInFlight(1);
      auto resp = next.RoundTrip(ctx, std::move(req));
      // Comes before the error check so that a failed request also leaves the in-flight count. The
      // count covers the wait for the head, not the reading of the body.
      bound.AddInFlight(-1);
      if (!resp) return resp;
      const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
      bound.ObserveRequest(std::to_string(resp->status_code), method, seconds);
      // After 101 Switching Protocols the stream belongs to another protocol and is no ordinary
      // response body, so its size is not counted.
      if (resp->status_code != 101) {
        resp->body = std::make_unique<CountingBody>(std::move(resp->body),
                                                    cached != nullptr ? *cached : uncached);
      }
      return resp;
    });
  }

 private:
  // Forwards to the labelled calls of a metrics implementation that has no bound form.
  class Forwarding final : public BoundRequestMetrics {
   public:
    Forwarding(std::shared_ptr<OutgoingMetrics> metrics, RequestMetricLabels labels)
        : metrics_(std::move(metrics)), labels_(std::move(labels)) {}
    void AddInFlight(int64_t delta) override { metrics_->AddInFlight(labels_, delta); }
    void ObserveRequest(std::string_view code, std::string_view method, double seconds) override {
      metrics_->ObserveRequest(labels_, code, method, seconds);
    }
    void ObserveResponseSize(int64_t bytes) override {
      metrics_->ObserveResponseSize(labels_, bytes);
    }

   private:
    std::shared_ptr<OutgoingMetrics> metrics_;
    RequestMetricLabels labels_;
  };

  // The series per endpoint, found on an endpoint's first request.
  struct State {
    State(std::shared_ptr<OutgoingMetrics> m, std::string t, std::string p)
        : metrics(std::move(m)), type(std::move(t)), proxy(std::move(p)) {}
    // Prefers a form bound to the labels once and falls back to Forwarding, which passes the
    // labels on each call. `labels` goes to Bind unmoved because the fallback still needs it.
    std::shared_ptr<BoundRequestMetrics> bind(std::string_view endpoint) const {
      RequestMetricLabels labels{type, proxy, std::string(endpoint)};
      if (auto bound = metrics->Bind(labels)) return bound;
      return std::make_shared<Forwarding>(metrics, std::move(labels));
    }
    const std::shared_ptr<OutgoingMetrics> metrics;
    const std::string type, proxy;
    internal::LookupCache<std::shared_ptr<BoundRequestMetrics>> by_endpoint;
  };
};

class BasicAuth final : public Middleware {
 public:
  std::string_view Name() const override { return kBasicAuthMiddlewareName; }
  RoundTripperPtr Wrap(const Options& options, RoundTripperPtr next) const override {
    if (!options.BasicAuth) return next;
    // The header value is computed once per chain; changing the options later has no effect on
    // links already built.
    return step(std::move(next), [value = "Basic " + base64(options.BasicAuth->User + ":" +
                                                            options.BasicAuth->Password)](
                                     const Context& ctx, Request&& req, const Next& next) {
      // An Authorization header already on the request wins over the configured credentials.
      if (!req.cross_host_redirect)
        internal::HeaderAccess::SetIfAbsent(req.header, "Authorization", value);
      return next.RoundTrip(ctx, std::move(req));
    });
  }
};

class CustomHeaders final : public Middleware {
 public:
  std::string_view Name() const override { return kCustomHeadersMiddlewareName; }
  RoundTripperPtr Wrap(const Options& options, RoundTripperPtr next) const override {
    if (options.Header.Empty()) return next;
    return step(std::move(next),
                [headers = options.Header](const Context& ctx, Request&& req, const Next& next) {
                  if (req.cross_host_redirect) return next.RoundTrip(ctx, std::move(req));
                  for (const auto& [name, values] : headers.All()) {
                    // Host goes into the request's own field and not among its headers. The
                    // comparison can be exact because Header keeps its names in canonical form.
                    if (name == "Host") {
                      if (!values.empty()) req.host = values.front();
                      continue;
                    }
                    // The configured values replace the request's own; the names are keys of a
                    // header.
                    if (values.empty()) {
                      req.header.Del(name);
                      continue;
                    }
                    // Set drops the request's values and Add appends the rest in order, so {"a",
                    // "b"} arrives as exactly those two. A configured Authorization value thus
                    // beats basic auth whichever link runs first: this one replaces, the other
                    // only fills a gap.
                    internal::HeaderAccess::Set(req.header, name, values.front());
                    for (size_t i = 1; i < values.size(); ++i)
                      internal::HeaderAccess::Add(req.header, name, values[i]);
                  }
                  return next.RoundTrip(ctx, std::move(req));
                });
  }
};

class UserAgent final : public Middleware {
 public:
  std::string_view Name() const override { return kUserAgentMiddlewareName; }
  RoundTripperPtr Wrap(const Options& options, RoundTripperPtr next) const override {
    // Read once per chain. On failure the link is left out, and a host user agent carried in the
    // context is then not applied either.
    auto info = ReadBuildInfo();
    if (!info) {
      loggerOf(options)->Log(
          LogLevel::Debug,
          "failed to get plugin build info, HTTP requests will not have a user agent set",
          {{"error", info.error().Text()}}, nullptr);
      return next;
    }
    auto agents = std::make_shared<Agents>(info->plugin_id + "/" + info->version);
    return step(std::move(next),
                [agents = std::move(agents)](const Context& ctx, Request&& req, const Next& next) {
                  const std::string* host_ua = ctx.Value<HostUserAgentKey>();
                  if (host_ua == nullptr) {
                    internal::HeaderAccess::SetIfAbsent(req.header, "User-Agent", agents->plain);
                  } else if (!req.header.Has("User-Agent")) {
                    // A host string that no longer fits in the full cache is formatted anew on
                    // each request, giving the same result at a higher cost.
                    const std::string* cached =
                        agents->by_host.Find(*host_ua, [&] { return agents->of(*host_ua); });
                    internal::HeaderAccess::Set(req.header, "User-Agent",
                                                cached != nullptr ? *cached : agents->of(*host_ua));
                  }
                  return next.RoundTrip(ctx, std::move(req));
                });
  }

 private:
  // The user agent for each of Corvane's own: a host sends the same one on every call, and matching
  // it costs more than the rest of the request's headers.
  struct Agents {
    explicit Agents(std::string t) : tail(std::move(t)), plain("Corvane " + tail) {}
    // With the tail "demo/4.5.6", the host agent "Corvane/1.2.3 (linux; amd64)" becomes
    // "Corvane/1.2.3 (linux; amd64) demo/4.5.6". Anything that does not match the pattern as a
    // whole gives "Corvane demo/4.5.6".
    std::string of(const std::string& host_ua) const {
      // Static, so the expression is compiled once for the process.
      static const RE2 kPattern(
          R"(^Corvane/([0-9]+\.[0-9]+\.[0-9]+(?:[^\s]+)?) \(([a-zA-Z0-9]+); ([a-zA-Z0-9]+)\)$)");
      std::string version, os, arch;
      if (!RE2::FullMatch(host_ua, kPattern, &version, &os, &arch)) return plain;
      return fmt::format("Corvane/{} ({}; {}) {}", version, os, arch, tail);
    }
    // The order matters: `plain` is built from `tail`, and members are initialised in the order
    // they are declared.
    const std::string tail, plain;
    internal::LookupCache<std::string> by_host;
  };
};

class Contextual final : public Middleware {
 public:
  std::string_view Name() const override { return kContextualMiddlewareName; }
  RoundTripperPtr Wrap(const Options& options, RoundTripperPtr next) const override {
    // Copied before `next` is moved below. The lambda needs an owning pointer, as BuildChain takes
    // one and Next gives out only a reference.
    auto shared_next = next;
    return step(std::move(next),
                [options, shared_next](const Context& ctx, Request&& req,
                                       const Next& next) -> Result<Response> {
                  const MiddlewareList* carried = ctx.Value<ContextualMiddlewareKey>();
                  if (carried == nullptr || carried->empty())
                    return next.RoundTrip(ctx, std::move(req));
                  // Builds a fresh chain for this request that ends in the same next
                  // round-tripper. The local pointer to it goes away when the call returns, so a
                  // body made by a carried middleware must itself own what it still needs.
                  auto chain = BuildChain(options, *carried, shared_next);
                  if (!chain) return Unexpected(chain.error());
                  return (*chain)->RoundTrip(ctx, std::move(req));
                });
  }
};

class ErrorSource final : public Middleware {
 public:
  std::string_view Name() const override { return kErrorSourceMiddlewareName; }
  RoundTripperPtr Wrap(const Options&, RoundTripperPtr next) const override {
    return step(std::move(next), [](const Context& ctx, Request&& req, const Next& next) {
      auto resp = next.RoundTrip(ctx, std::move(req));
      // One object returned on every path, so the answer is not moved on its way out.
      if (!resp && errsource::IsDownstreamHTTPError(resp.error()))
        resp = Unexpected(errsource::DownstreamError(resp.error()));
      return resp;
    });
  }
};

class ResponseLimit final : public Middleware {
 public:
  std::string_view Name() const override { return kResponseLimitMiddlewareName; }
  RoundTripperPtr Wrap(const Options& options, RoundTripperPtr next) const override {
    // The environment is read when the chain is built, so a later change reaches only chains built
    // after it.
    return step(std::move(next), [env_limit = envResponseLimit(),
                                  uid = labelOr(options, "datasource_uid"),
                                  name = labelOr(options, "datasource_name"),
                                  logger = loggerOf(options)](const Context& ctx, Request&& req,
                                                              const Next& next) {
      // A positive limit from the request's configuration wins over the environment's; when
      // neither is positive the body stays unbounded.
      int64_t limit = config::CorvaneConfigFromContext(ctx)->ResponseLimit();
      if (limit <= 0) limit = env_limit;
      if (limit <= 0) return next.RoundTrip(ctx, std::move(req));
      auto resp = next.RoundTrip(ctx, std::move(req));
      if (resp && resp->status_code != 101) {
        // The callback may run long after this link has returned, hence the captures by value, the
        // context included.
        resp->body = MaxBytesReader(std::move(resp->body), limit, [ctx, uid, name, limit, logger] {
          logger->Log(LogLevel::Warn, "downstream response body exceeded limit",
                      {{"datasource_uid", uid}, {"datasource_name", name}, {"limit_bytes", limit}},
                      &ctx);
        });
      }
      return resp;
    });
  }
};

// Only a UrlError holds the URL: the transport reports every failure as one.
Error redactedURLError(Error err) {
  // `url` points into the kind held by `err`, which therefore must stay alive to the end. The
  // variable does not hide the namespace in url::RedactPassword, because a name before :: is
  // looked up among namespaces and types only.
  const auto* url = dynamic_cast<const UrlError*>(&err.Kind());
  if (url == nullptr) return err;
  std::string redacted = url::RedactPassword(url->url, url::kPasswordMask);
  // A URL without a password leaves the error as it was, causes included.
  if (redacted == url->url) return err;
  std::vector<Error> causes;
  for (const Error& cause : url->cause) {
    // A cause that quotes the URL ("invalid URL %q") is a plain text.
    std::string text = cause.Text();
    std::string redacted_text = url::RedactPassword(text, url::kPasswordMask);
    if (redacted_text == text) {
      causes.push_back(cause);
    } else {
      const auto inner = cause.Unwrap();
      // The rewritten cause loses its own type but keeps the errors it wrapped, so checks for
      // those still succeed.
      causes.push_back(WrapWithText(std::move(redacted_text), {inner.begin(), inner.end()}));
    }
  }
  return MakeError<UrlError>(url->op, std::move(redacted), std::move(causes));
}

}  // namespace

namespace internal {

RoundTripperPtr WithRedactedURLErrors(RoundTripperPtr transport) {
  return step(std::move(transport), [](const Context& ctx, Request&& req, const Next& next) {
    auto resp = next.RoundTrip(ctx, std::move(req));
    if (!resp) resp = Unexpected(redactedURLError(std::move(resp.error())));
    return resp;
  });
}

}  // namespace internal

MiddlewarePtr NewMiddleware(std::string name, WrapFunc wrap) {
  return std::make_shared<FuncMiddleware>(std::move(name), std::move(wrap));
}

MiddlewarePtr NewPerRequestMiddleware(std::string name, PerRequestFunc fn) {
  return NewMiddleware(std::move(name), [fn = std::move(fn)](const Options&, RoundTripperPtr next) {
    // `fn` is copied per Wrap, since one middleware can be wrapped into several chains. The
    // round-tripper it receives is a reference owned by the link, good for the duration of the
    // call.
    return step(std::move(next), [fn](const Context& ctx, Request&& req, const Next& next) {
      return fn(ctx, std::move(req), next.get());
    });
  });
}

MiddlewarePtr TracingMiddleware() {
  return std::make_shared<Tracing>();
}
MiddlewarePtr DataSourceMetricsMiddleware() {
  return std::make_shared<DataSourceMetrics>();
}
MiddlewarePtr BasicAuthenticationMiddleware() {
  return std::make_shared<BasicAuth>();
}
MiddlewarePtr CustomHeadersMiddleware() {
  return std::make_shared<CustomHeaders>();
}
MiddlewarePtr UserAgentMiddleware() {
  return std::make_shared<UserAgent>();
}
MiddlewarePtr ContextualMiddleware() {
  return std::make_shared<Contextual>();
}
MiddlewarePtr ErrorSourceMiddleware() {
  return std::make_shared<ErrorSource>();
}
MiddlewarePtr ResponseLimitMiddleware() {
  return std::make_shared<ResponseLimit>();
}

MiddlewareList DefaultMiddlewares() {
  return {TracingMiddleware(),       DataSourceMetricsMiddleware(), BasicAuthenticationMiddleware(),
          CustomHeadersMiddleware(), UserAgentMiddleware(),         ContextualMiddleware(),
          ErrorSourceMiddleware(),   ResponseLimitMiddleware()};
}

// Moves basic auth to directly behind the contextual middleware: {basic, headers, contextual,
// limit} becomes {headers, contextual, basic, limit}. The list comes back unchanged when either is
// missing or basic auth already follows; with duplicates, the first of each name counts.
MiddlewareList ConfigureBasicAuthAfterContextualMiddleware(const Options&, MiddlewareList list) {
  auto find = [&](std::string_view name) {
    return std::find_if(list.begin(), list.end(),
                        [&](const MiddlewarePtr& m) { return m && m->Name() == name; });
  };
  auto basic = find(kBasicAuthMiddlewareName);
  auto contextual = find(kContextualMiddlewareName);
  if (basic == list.end() || contextual == list.end() || contextual < basic) return list;
  MiddlewarePtr moved = *basic;
  list.erase(basic);
  // The erase shifted the elements behind basic auth and invalidated the old iterator, so the
  // position has to be looked up again.
  contextual = find(kContextualMiddlewareName);
  list.insert(contextual + 1, std::move(moved));
  return list;
}

// Appends to a copy of the list already in `ctx`, so nested calls accumulate in order, first A and
// then A, B, while the parent context keeps its own list.
Context WithContextualMiddleware(const Context& ctx, MiddlewareList middlewares) {
  MiddlewareList all = ContextualMiddlewareFromContext(ctx);
  all.insert(all.end(), std::make_move_iterator(middlewares.begin()),
             std::make_move_iterator(middlewares.end()));
  return ctx.WithValue<ContextualMiddlewareKey>(std::move(all));
}

MiddlewareList ContextualMiddlewareFromContext(const Context& ctx) {
  const MiddlewareList* list = ctx.Value<ContextualMiddlewareKey>();
  return list == nullptr ? MiddlewareList{} : *list;
}

Context WithEndpointLabel(const Context& ctx, std::string endpoint) {
  return ctx.WithValue<EndpointKey>(std::move(endpoint));
}

Context WithHostUserAgent(const Context& ctx, std::string user_agent) {
  return ctx.WithValue<HostUserAgentKey>(std::move(user_agent));
}

// One shared instance, created on first use; the limit errors carry it as their cause.
const Error& ErrResponseBodyTooLarge() {
  static const Error e = NewError("http: response body too large");
  return e;
}

// A negative limit is treated as 0, under which only an empty body reads without error.
// `on_exceeded` may be empty.
BodyPtr MaxBytesReader(BodyPtr body, int64_t limit, std::function<void()> on_exceeded) {
  return std::make_unique<BoundedBody>(std::move(body), std::max<int64_t>(limit, 0),
                                       std::move(on_exceeded));
}

// Keeps letters, underscores and digits, turns spaces into underscores and drops the rest: "my-ds
// 2" becomes "myds_2". Different names can therefore end up the same, as "a-b" and "ab" do.
Result<std::string> SanitizeLabelName(std::string_view name) {
  if (name.empty()) return Unexpected(NewError("label name cannot be empty"));
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool digit = c >= '0' && c <= '9';
    // A digit is dropped while the result is still empty, so the name cannot start with one: "9
    // lives" gives "_lives".
    if (letter || c == '_' || (digit && !out.empty())) {
      out.push_back(c);
    } else if (c == ' ') {
      out.push_back('_');
    }
  }
  if (out.empty())
    return Unexpected(NewError("label name only contains invalid chars: " + Quote(name)));
  return out;
}

}  // namespace cv::httpclient
