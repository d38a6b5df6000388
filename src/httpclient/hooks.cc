/*
 * Keeps the process-wide logger, outgoing metrics, tracer and build-information source in slots
 * behind one mutex, and supplies the defaults. Setters replace a slot and getters hand out a copy,
 * so a caller that fetched a service earlier keeps using that one after a replacement. Calls on
 * the services themselves run outside the mutex. The default metrics write to the registry either
 * by looking up the labels on each call, or through a bound object that resolves the series of one
 * label set up front.
 */
#include "httpclient/hooks.h"

#include <algorithm>
#include <mutex>

#include "httpclient/lookup_cache_internal.h"
#include "log/log.h"
#include "metrics/plugin_metrics.h"

namespace cv::httpclient {
namespace {

// The process's default logger, with the request's attributes when a context is given.
class DefaultLogger final : public Logger {
 public:
  void Log(LogLevel level, std::string_view message, const std::vector<LogField>& fields,
           const Context* ctx) override {
    static constexpr log::Level kLevels[] = {log::Level::Debug, log::Level::Info, log::Level::Warn,
                                             log::Level::Error};
    std::vector<log::Attr> attrs;
    attrs.reserve(fields.size());
    for (const auto& [key, value] : fields)
      attrs.push_back({key, std::visit([](const auto& v) { return log::Value(v); }, value)});
    const log::Logger logger = ctx != nullptr ? log::Default().FromContext(*ctx) : log::Default();
    // The level's numeric value is the index, so kLevels must list its entries in the order in
    // which LogLevel declares them.
    logger.Log(kLevels[static_cast<int>(level)], message, attrs);
  }
};

// The series of one label set in the process-wide registry. They never move, so references are
// kept; the request series also depend on code and method and are found once per pair.
class RegistryBound final : public BoundRequestMetrics {
 public:
  // Label values are matched by position, so their order here must agree with the labelled methods
  // of RegistryMetrics. The labels are copied because request series are still looked up after
  // construction.
  RegistryBound(const metrics::DatasourceRequestMetrics& m, const RequestMetricLabels& l)
      : m_(m), labels_(l),
        in_flight_(m.in_flight->WithLabelValues({l.datasource_type, l.secure_socks_ds_proxy_enabled, l.endpoint})),
        size_(m.response_size->WithLabelValues({l.datasource_type, l.secure_socks_ds_proxy_enabled, l.endpoint})),
        size_gauge_(m.response_size_gauge->WithLabelValues(
            {l.datasource_type, l.secure_socks_ds_proxy_enabled, l.endpoint})) {}

  void AddInFlight(int64_t delta) override { in_flight_.Add(static_cast<double>(delta)); }
  // Builds the cache key on the stack as code, space, method, without allocating: "200" and "GET"
  // give n = 3, m = 3 and the 7-byte key "200 GET". The code gets at most 32 bytes, which leaves
  // at least 31 for the method.
  void ObserveRequest(std::string_view code, std::string_view method, double seconds) override {
    char key[64];
    const size_t n = std::min(code.size(), sizeof key / 2);
    std::copy_n(code.data(), n, key);
    key[n] = ' ';
    const size_t m = std::min(method.size(), sizeof key - n - 1);
    std::copy_n(method.data(), m, key + n + 1);
    const std::string_view k(key, n + 1 + m);
    const auto series = [&] {
      const std::initializer_list<std::string_view> values = {
          labels_.datasource_type, code, method, labels_.secure_socks_ds_proxy_enabled, labels_.endpoint};
      return RequestSeries{&m_.requests->WithLabelValues(values), &m_.duration->WithLabelValues(values)};
    };
    // A shortened code or method could share its key with another pair and be counted in the wrong
    // series, so such a pair bypasses the cache. It is then looked up in full, as it is when Find
    // returns null.
    const RequestSeries* found = code.size() == n && method.size() == m ? requests_.Find(k, series) : nullptr;
    const RequestSeries s = found != nullptr ? *found : series();
    s.count->Inc();
    s.duration->Observe(seconds);
  }
  // The histogram gathers every size, while the gauge holds just the latest one.
  void ObserveResponseSize(int64_t bytes) override {
    size_.Observe(static_cast<double>(bytes));
    size_gauge_.Set(static_cast<double>(bytes));
  }

 private:
  struct RequestSeries {
    metrics::Counter* count;
    metrics::Histogram* duration;
  };
  const metrics::DatasourceRequestMetrics& m_;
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
  // Bound objects get this same reference and not a pointer to this object, so they stay usable
  // after the hook is replaced.
  const metrics::DatasourceRequestMetrics& m_ = metrics::DatasourceRequests();
};

class NoopSpan final : public ClientSpan {
 public:
  void SetAttribute(std::string_view, std::string_view) override {}
  void SetAttribute(std::string_view, int64_t) override {}
  void SetError(std::string_view, const Error*) override {}
  void AddEvent(std::string_view) override {}
  void End() override {}
};

class PassThroughTracer final : public Tracer {
 public:
  // Hands back the caller's context unchanged, which RecordsSpans() returning false promises.
  std::pair<std::unique_ptr<ClientSpan>, Context> StartClientSpan(const Context& ctx,
                                                                  std::string_view) override {
    return {std::make_unique<NoopSpan>(), ctx};
  }
  void Inject(const Context& ctx, Header& header) override {
    // Without a parent, or with an empty one, the header is left as it is; otherwise Set replaces
    // any value already there.
    if (const std::string* parent = ctx.Value<TraceParentKey>(); parent && !parent->empty()) {
      header.Set("traceparent", *parent);
    }
  }
  bool RecordsSpans() const override { return false; }
};

struct Hooks {
  // Guards the four slots below. It is not recursive, so code holding it must not call setHook or
  // getHook.
  std::mutex mu;
  std::shared_ptr<Logger> logger = std::make_shared<DefaultLogger>();
  std::shared_ptr<OutgoingMetrics> metrics;  // made on first use: it registers the metrics
  std::shared_ptr<Tracer> tracer = std::make_shared<PassThroughTracer>();
  BuildInfoFunc build_info;
};

Hooks& hooks() {
  static Hooks* h = new Hooks();  // never destroyed: clients may log during static destruction
  return *h;
}

template <class T>
void setHook(T& slot, T value) {
  std::lock_guard lock(hooks().mu);
  slot = std::move(value);
}
// Returns a copy made under the lock; for the shared pointers this keeps the service alive while
// the caller uses it, even if the slot changes meanwhile.
template <class T>
T getHook(const T& slot) {
  std::lock_guard lock(hooks().mu);
  return slot;
}

}  // namespace

void SetLogger(std::shared_ptr<Logger> logger) {
  // Null restores the default, so the slot is never empty and callers need no null check.
  setHook(hooks().logger, logger ? std::move(logger) : std::make_shared<DefaultLogger>());
}
std::shared_ptr<Logger> CurrentLogger() { return getHook(hooks().logger); }

// Null is stored as it is; the next CurrentOutgoingMetrics() then creates the registry-backed
// default.
void SetOutgoingMetrics(std::shared_ptr<OutgoingMetrics> metrics) {
  setHook(hooks().metrics, std::move(metrics));
}
// Check and creation share one lock, so concurrent first callers receive the same object. A
// service set before the first call means the default is never made.
std::shared_ptr<OutgoingMetrics> CurrentOutgoingMetrics() {
  std::lock_guard lock(hooks().mu);
  if (!hooks().metrics) hooks().metrics = std::make_shared<RegistryMetrics>();
  return hooks().metrics;
}

void SetTracer(std::shared_ptr<Tracer> tracer) {
  setHook(hooks().tracer, tracer ? std::move(tracer) : std::make_shared<PassThroughTracer>());
}
std::shared_ptr<Tracer> CurrentTracer() { return getHook(hooks().tracer); }

void SetBuildInfoSource(BuildInfoFunc source) { setHook(hooks().build_info, std::move(source)); }
Result<PluginBuildInfo> ReadBuildInfo() {
  // The source is copied out and called after the lock is released, so it may be slow or use the
  // other hooks. The check below matters because calling an empty std::function throws.
  BuildInfoFunc source = getHook(hooks().build_info);
  if (!source) return Unexpected(NewError("build info was not set when this was compiled"));
  return source();
}

}  // namespace cv::httpclient
