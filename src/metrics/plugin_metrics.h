// Every metric the plugin defines, in one place, so that each component registers its metrics in
// one line. Two forms:
//  - New...(registry, ...): defines the metric in `registry` and returns it; defining it twice in
//    one registry throws ProgrammingError. Tests pass their own Registry.
//  - The accessors without arguments: the metric in DefaultRegistry(), defined there on first use
//    and the same object afterwards. A component calls its accessor when it is set up, so that a
//    series without labels (the instance gauge) is shown with 0 from the start.
// Use one form or the other for a given metric in the default registry, not both: the accessor
// and New...(DefaultRegistry()) are the same definition.
#pragma once

#include <memory>
#include <string_view>

#include "metrics/registry.h"
#include "metrics/vec.h"

namespace cv::metrics {

// plugins_active_instances: instances cached and not yet given up by the instance managers.
std::shared_ptr<GaugeVec> NewActiveInstancesGauge(Registry& registry);
Gauge& ActiveInstances();

// plugins_datasource_instances_total: every data-source instance created.
std::shared_ptr<CounterVec> NewDatasourceInstancesCounter(Registry& registry);
Counter& DatasourceInstancesTotal();

// <ns>_plugin_request_total{endpoint, status, status_source[, plugin_id]}: the host's calls as
// the metrics middleware counts them. The default chain uses namespace "corvane" without the
// plugin_id label: corvane_plugin_request_total, which PluginRequestTotal() is.
std::shared_ptr<CounterVec> NewPluginRequestCounter(Registry& registry, std::string_view ns,
                                                    bool include_plugin_id);
CounterVec& PluginRequestTotal();

// The outgoing-HTTP metrics of data-source clients.
struct DatasourceRequestMetrics {
  // plugins_datasource_request_total and plugins_datasource_request_duration_seconds, labels
  // datasource_type, code, method, secure_socks_ds_proxy_enabled, endpoint.
  std::shared_ptr<CounterVec> requests;
  std::shared_ptr<HistogramVec> duration;
  // plugins_datasource_response_size_bytes (histogram), plugins_datasource_response_size and
  // plugins_datasource_request_in_flight (gauges), labels datasource_type,
  // secure_socks_ds_proxy_enabled, endpoint.
  std::shared_ptr<HistogramVec> response_size;
  std::shared_ptr<GaugeVec> response_size_gauge;
  std::shared_ptr<GaugeVec> in_flight;
};
DatasourceRequestMetrics NewDatasourceRequestMetrics(Registry& registry);
const DatasourceRequestMetrics& DatasourceRequests();

// corvane_secure_socks_requests_duration{code, datasource, datasource_type}: requests through
// the secure SOCKS proxy, in seconds.
std::shared_ptr<HistogramVec> NewSecureSocksRequestsDuration(Registry& registry);
HistogramVec& SecureSocksRequestsDuration();

// plugins_graphite_shared_render_requests_total: Graphite render requests answered by an identical
// request that was already in flight, instead of being sent.
std::shared_ptr<CounterVec> NewSharedRenderRequestsCounter(Registry& registry);
Counter& SharedRenderRequestsTotal();

// The gRPC server metrics are created per server construction: see grpc_server_metrics.h.

}  // namespace cv::metrics
