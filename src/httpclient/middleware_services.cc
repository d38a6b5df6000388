/*
 * Connects the logger, metrics and tracer interfaces that the middlewares report to with the
 * process's logger, metric registry and tracing library. The logger and the metrics are single
 * objects made on first use and shared by all callers, while a client tracer wraps whichever
 * tracer is passed in. Request metrics have two routes to the same series: the labelled methods
 * look them up on each call, and Bind gives an object that holds on to them. For a traced request,
 * the context returned with the new span is the one to inject into the outgoing headers.
 */
#include "httpclient/middleware_services.h"

#include <algorithm>

#include "httpclient/lookup_cache_internal.h"
#include "log/log.h"
#include "metrics/plugin_metrics.h"
#include "tracing/tracing.h"

namespace cv::httpclient {
namespace {

// The process's default logger, with the request's attributes when a context is given.
class DefaultLogger final : public Logger {
 public:
  void Log(LogLevel level, std::string_view message, const std::vector<LogField>& fields,
           const Context* ctx) override {
    // Indexed by the numeric value of LogLevel, so the order here must stay that of the enum:
    // LogLevel::Warn is 2 and picks the third entry.
    static constexpr log::Level kLevels[] = {log::Level::Debug, log::Level::Info, log::Level::Warn,
                                             log::Level::Error};
    std::vector<log::Attr> attrs;
    attrs.reserve(fields.size());
    for (const auto& [key, value] : fields)
      attrs.push_back({key, std::visit([](const auto& v) { return log::Value(v); }, value)});
    const log::Logger logger = ctx != nullptr ? log::Default().FromContext(*ctx) : log::Default();
    logger.Log(kLevels[static_cast<int>(level)], message, attrs);
  }
};

// The series of one label set in the process-wide registry. They never move, so references are
// kept; the request series also depend on code and method and are found once per pair.
class RegistryBound final : public BoundRequestMetrics {
 public:
  // The in-flight and size series need no code or method, so they are found here once and later
  // updates go straight to them.
  RegistryBound(const metrics::DatasourceRequestMetrics& m, const RequestMetricLabels& l)
      : m_(m),
        labels_(l),
        in_flight_(m.in_flight->WithLabelValues(
            {l.datasource_type, l.secure_socks_ds_proxy_enabled, l.endpoint})),
        size_(m.response_size->WithLabelValues(
            {l.datasource_type, l.secure_socks_ds_proxy_enabled, l.endpoint})),
        size_gauge_(m.response_size_gauge->WithLabelValues(
            {l.datasource_type, l.secure_socks_ds_proxy_enabled, l.endpoint})) {}

  // A negative delta takes back an earlier positive one; a caller that adds without subtracting
  // leaves the gauge too high.
  void AddInFlight(int64_t delta) override { in_flight_.Add(static_cast<double>(delta)); }
  void ObserveRequest(std::string_view code, std::string_view method, double seconds) override {
    // The cache key is built on the stack, so finding a known pair needs no string allocation
    // here. "200" and "GET" give "200 GET", 7 bytes. The code may use up to 32 bytes and the
    // method what is left after the separator, here 60.
    char key[64];
    const size_t n = std::min(code.size(), sizeof key / 2);
    std::copy_n(code.data(), n, key);
    key[n] = ' ';
    const size_t m = std::min(method.size(), sizeof key - n - 1);
    std::copy_n(method.data(), m, key + n + 1);
    const std::string_view k(key, n + 1 + m);
    const auto series = [&] {
      // Label values are matched by position: type, code, method, proxy flag, endpoint.
      // RegistryMetrics::ObserveRequest uses the same order and must keep doing so, or the two
      // routes would fill different series.
      const std::initializer_list<std::string_view> values = {labels_.datasource_type, code, method,
                                                              labels_.secure_socks_ds_proxy_enabled,
                                                              labels_.endpoint};
      return RequestSeries{&m_.requests->WithLabelValues(values),
                           &m_.duration->WithLabelValues(values)};
    };
    // A code or method that was cut to fit the buffer bypasses the cache, since two long values
    // with the same beginning would share one key and be counted together. That case, and a null
    // from Find, falls back to a direct lookup, so the request is still counted.
    const RequestSeries* found =
        code.size() == n && method.size() == m ? requests_.Find(k, series) : nullptr;
    const RequestSeries s = found != nullptr ? *found : series();
    s.count->Inc();
    s.duration->Observe(seconds);
  }
  void ObserveResponseSize(int64_t bytes) override {
    size_.Observe(static_cast<double>(bytes));
    // The gauge keeps just the latest size, while the histogram above takes in each one.
    size_gauge_.Set(static_cast<double>(bytes));
  }

 private:
  // Borrowed pointers into the registry, cheap to copy out of the cache; nothing here frees them.
  struct RequestSeries {
    metrics::Counter* count;
    metrics::Histogram* duration;
  };
  const metrics::DatasourceRequestMetrics& m_;
  // An own copy, because series for new code and method pairs are looked up long after the
  // constructor's argument may be gone.
  const RequestMetricLabels labels_;
  metrics::Gauge& in_flight_;
  metrics::Histogram& size_;
  metrics::Gauge& size_gauge_;
  internal::LookupCache<RequestSeries> requests_;
};

}  // namespace

std::shared_ptr<BoundRequestMetrics> OutgoingMetrics::Bind(const RequestMetricLabels&) {
  return nullptr;
}

namespace {

// The metrics of the process-wide registry.
class RegistryMetrics final : public OutgoingMetrics {
 public:
  std::shared_ptr<BoundRequestMetrics> Bind(const RequestMetricLabels& labels) override {
    // Each call starts with an empty request cache, so the gain comes from keeping the returned
    // object. Several objects bound to equal labels still update the same series.
    return std::make_shared<RegistryBound>(m_, labels);
  }
  void AddInFlight(const RequestMetricLabels& l, int64_t delta) override {
    m_.in_flight->WithLabelValues({l.datasource_type, l.secure_socks_ds_proxy_enabled, l.endpoint})
        .Add(static_cast<double>(delta));
  }
  void ObserveRequest(const RequestMetricLabels& l, std::string_view code, std::string_view method,
                      double seconds) override {
    const std::initializer_list<std::string_view> values = {
        l.datasource_type, code, method, l.secure_socks_ds_proxy_enabled, l.endpoint};
    m_.requests->WithLabelValues(values).Inc();
    m_.duration->WithLabelValues(values).Observe(seconds);
  }
  void ObserveResponseSize(const RequestMetricLabels& l, int64_t bytes) override {
    const std::initializer_list<std::string_view> values = {
        l.datasource_type, l.secure_socks_ds_proxy_enabled, l.endpoint};
    m_.response_size->WithLabelValues(values).Observe(static_cast<double>(bytes));
    m_.response_size_gauge->WithLabelValues(values).Set(static_cast<double>(bytes));
  }

 private:
  // Also what the objects from Bind refer to; they keep the reference to the registry's metrics,
  // not to this object.
  const metrics::DatasourceRequestMetrics& m_ = metrics::DatasourceRequests();
};

class TracingSpan final : public ClientSpan {
 public:
  explicit TracingSpan(tracing::SpanPtr span) : span_(std::move(span)) {}
  void SetAttribute(std::string_view key, std::string_view value) override {
    span_->SetAttribute(key, std::string(value));
  }
  void SetAttribute(std::string_view key, int64_t value) override {
    span_->SetAttribute(key, value);
  }
  // The error status is set in either case; a null `err` just leaves out the recorded error.
  void SetError(std::string_view description, const Error* err) override {
    span_->SetStatus(tracing::StatusCode::Error, description);
    if (err != nullptr) span_->RecordError(*err);
  }
  void AddEvent(std::string_view name) override { span_->AddEvent(name); }
  void End() override { span_->End(); }
  bool IsRecording() const override { return span_->IsRecording(); }

 private:
  tracing::SpanPtr span_;
};

// Lets the propagator read and write HTTP headers through its own carrier interface. It borrows
// the header, so it must not outlive it; Inject keeps it on the stack for one call.
class HeaderCarrier final : public tracing::TextMapCarrier {
 public:
  explicit HeaderCarrier(Header& header) : header_(header) {}
  std::string Get(std::string_view key) const override { return header_.Get(key); }
  void Set(std::string_view key, std::string value) override { header_.Set(key, std::move(value)); }
  std::vector<std::string> Keys() const override {
    std::vector<std::string> keys;
    for (const auto& [key, values] : header_.All()) keys.push_back(key);
    return keys;
  }

 private:
  Header& header_;
};

class TracingClientTracer final : public Tracer {
 public:
  explicit TracingClientTracer(std::shared_ptr<tracing::Tracer> tracer)
      : tracer_(std::move(tracer)) {}

  std::pair<std::unique_ptr<ClientSpan>, Context> StartClientSpan(const Context& ctx,
                                                                  std::string_view name) override {
    tracing::SpanStartOptions options;
    // The kind marks the span as the calling side of a remote request.
    options.kind = tracing::SpanKind::Client;
    auto [span_ctx, span] = tracer_->Start(ctx, name, std::move(options));
    // The span is handed over to the caller, who has to call End on it; this wrapper adds no
    // destructor that would do so.
    return {std::make_unique<TracingSpan>(std::move(span)), std::move(span_ctx)};
  }

  void Inject(const Context& ctx, Header& header) override {
    HeaderCarrier carrier(header);
    tracing::GlobalTextMapPropagator()->Inject(ctx, carrier);
  }

 private:
  std::shared_ptr<tracing::Tracer> tracer_;
};

}  // namespace

// Both never destroyed: clients may log and count during static destruction.
std::shared_ptr<Logger> ProcessLogger() {
  // The heap-held pointer keeps one reference for good, so the logger outlives all the copies
  // handed out. Initialisation of a local static runs once, even when several threads make the
  // first call together.
  static const auto* logger = new std::shared_ptr<Logger>(std::make_shared<DefaultLogger>());
  return *logger;
}

std::shared_ptr<OutgoingMetrics> ProcessOutgoingMetrics() {
  static const auto* metrics =
      new std::shared_ptr<OutgoingMetrics>(std::make_shared<RegistryMetrics>());
  return *metrics;
}

std::shared_ptr<Tracer> NewClientTracer(std::shared_ptr<tracing::Tracer> tracer) {
  return std::make_shared<TracingClientTracer>(std::move(tracer));
}

}  // namespace cv::httpclient
