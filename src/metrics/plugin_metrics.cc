/*
 * Builds the plugin's counters, gauges and histograms and puts them into a registry. A New...()
 * function assembles the options and label names and hands them to define(), which creates the
 * collector and registers it. The accessors without arguments run the same function once against
 * DefaultRegistry() and keep the result in a function-local static, so later calls do not touch
 * the registry. A reference to a metric outlives the temporary pointer it came from because the
 * registry shares ownership of the collector and the default registry is never destroyed.
 */
#include "metrics/plugin_metrics.h"

#include <string>
#include <utility>
#include <vector>

namespace cv::metrics {

namespace {

// Register() throws when the registry already has the name. The new collector is then released and
// nothing is returned, so a pointer that comes back from here belongs to a registered collector.
template <class V, class O>
std::shared_ptr<V> define(Registry& registry, const O& opts, std::vector<std::string> labels) {
  auto vec = std::make_shared<V>(opts, std::move(labels));
  registry.Register(vec);
  return vec;
}

// The series of a family without labels.
template <class V>
auto& only(const std::shared_ptr<V>& vec) {
  // The reference points into the family, so the family has to outlive it. Asking for the series
  // here also makes it exist before its first update; Gather() leaves out a family that has no
  // samples.
  return vec->WithLabelValues({});
}

}  // namespace

std::shared_ptr<GaugeVec> NewActiveInstancesGauge(Registry& registry) {
  return define<GaugeVec>(
      registry, Opts{"plugins", "", "active_instances", "The number of active plugin instances"},
      {});
}

Gauge& ActiveInstances() {
  // A throw during this initialisation leaves the static unset and the next call tries again. If
  // NewActiveInstancesGauge(DefaultRegistry()) ran earlier, the accessor therefore throws
  // ProgrammingError on each call, not just the first.
  static Gauge& gauge = only(NewActiveInstancesGauge(DefaultRegistry()));
  return gauge;
}

std::shared_ptr<CounterVec> NewDatasourceInstancesCounter(Registry& registry) {
  return define<CounterVec>(registry,
                            Opts{"plugins", "", "datasource_instances_total",
                                 "The total number of data source instances created"},
                            {});
}

Counter& DatasourceInstancesTotal() {
  static Counter& counter = only(NewDatasourceInstancesCounter(DefaultRegistry()));
  return counter;
}

std::shared_ptr<CounterVec> NewSharedRenderRequestsCounter(Registry& registry) {
  return define<CounterVec>(registry,
                            Opts{"plugins", "graphite", "shared_render_requests_total",
                                 "The total number of Graphite render requests answered by an "
                                 "identical request already in flight"},
                            {});
}

Counter& SharedRenderRequestsTotal() {
  static Counter& counter = only(NewSharedRenderRequestsCounter(DefaultRegistry()));
  return counter;
}

std::shared_ptr<CounterVec> NewPluginRequestCounter(Registry& registry, std::string_view ns,
                                                    bool include_plugin_id) {
  std::vector<std::string> labels{"endpoint", "status", "status_source"};
  // Appended last, so endpoint, status and status_source keep their positions with and without
  // plugin_id.
  if (include_plugin_id) labels.emplace_back("plugin_id");
  return define<CounterVec>(
      registry,
      Opts{std::string(ns), "plugin", "request_total", "The total amount of plugin requests"},
      std::move(labels));
}

CounterVec& PluginRequestTotal() {
  // The static is the whole family rather than one series, because the label values are chosen by
  // the caller.
  static CounterVec& counter = *NewPluginRequestCounter(DefaultRegistry(), "corvane", false);
  return counter;
}

DatasourceRequestMetrics NewDatasourceRequestMetrics(Registry& registry) {
  const std::vector<std::string> request_labels{"datasource_type", "code", "method",
                                                "secure_socks_ds_proxy_enabled", "endpoint"};
  // Leaves out code and method. A request still in flight has no status code yet, so in_flight
  // could not use the longer list.
  const std::vector<std::string> response_labels{"datasource_type", "secure_socks_ds_proxy_enabled",
                                                 "endpoint"};
  DatasourceRequestMetrics m;
  m.requests =
      define<CounterVec>(registry,
                         Opts{"plugins", "datasource", "request_total",
                              "A counter for outgoing requests for an external data source"},
                         request_labels);
  // The bounds are seconds: a request of 0.03 counts in the 0.05 bucket, while one of 120 exceeds
  // the last bound, 100, and counts in +Inf only.
  m.duration = define<HistogramVec>(
      registry,
      HistogramOpts{Opts{"plugins", "datasource", "request_duration_seconds",
                         "histogram of durations of outgoing external data source requests sent "
                         "from Corvane"},
                    {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 25, 50, 100}},
      request_labels);
  // The text exposition carries classic buckets only, so these 27 are all that is kept.
  m.response_size = define<HistogramVec>(
      registry,
      HistogramOpts{Opts{"plugins", "datasource", "response_size_bytes",
                         "histogram of external data source response sizes returned to Corvane"},
                    ExponentialBuckets(128, 2, 27)},
      response_labels);
  m.response_size_gauge =
      define<GaugeVec>(registry,
                       Opts{"plugins", "datasource", "response_size",
                            "gauge of data source response sizes returned to Corvane in bytes"},
                       response_labels);
  m.in_flight = define<GaugeVec>(
      registry,
      Opts{"plugins", "datasource", "request_in_flight",
           "A gauge of outgoing external data source requests currently being sent by Corvane"},
      response_labels);
  return m;
}

const DatasourceRequestMetrics& DatasourceRequests() {
  // The first use of one of these metrics defines all five. A later
  // NewDatasourceRequestMetrics(DefaultRegistry()) then throws at its first define().
  static const DatasourceRequestMetrics metrics = NewDatasourceRequestMetrics(DefaultRegistry());
  return metrics;
}

std::shared_ptr<HistogramVec> NewSecureSocksRequestsDuration(Registry& registry) {
  return define<HistogramVec>(registry,
                              HistogramOpts{Opts{"corvane", "", "secure_socks_requests_duration",
                                                 "Duration of requests to the secure socks proxy"},
                                            DefBuckets()},
                              {"code", "datasource", "datasource_type"});
}

HistogramVec& SecureSocksRequestsDuration() {
  static HistogramVec& histogram = *NewSecureSocksRequestsDuration(DefaultRegistry());
  return histogram;
}

}  // namespace cv::metrics
