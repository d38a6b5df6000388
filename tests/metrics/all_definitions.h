// A registry with every definition of the plugin and one series of each labelled family in use,
// shared by the definition tests and the promtool check.
#pragma once

#include "metrics/grpc_server_metrics.h"
#include "metrics/plugin_metrics.h"

namespace cv::metrics {

// Every definition, with one series of each labelled family in use.
struct AllDefinitions {
  Registry registry;
  DatasourceRequestMetrics ds = NewDatasourceRequestMetrics(registry);
  std::shared_ptr<HistogramVec> socks = NewSecureSocksRequestsDuration(registry);
  std::shared_ptr<CounterVec> requests = NewPluginRequestCounter(registry, "corvane", false);
  std::shared_ptr<GaugeVec> active = NewActiveInstancesGauge(registry);
  std::shared_ptr<CounterVec> instances = NewDatasourceInstancesCounter(registry);
  std::shared_ptr<CounterVec> shared_renders = NewSharedRenderRequestsCounter(registry);
  ServerMetrics grpc{registry};

  AllDefinitions() {
    ds.requests->WithLabelValues({"graphite", "200", "GET", "false", "queryData"}).Inc();
    ds.duration->WithLabelValues({"graphite", "200", "GET", "false", "queryData"}).Observe(0.2);
    ds.response_size->WithLabelValues({"graphite", "false", "queryData"}).Observe(300);
    ds.response_size_gauge->WithLabelValues({"graphite", "false", "queryData"}).Set(300);
    ds.in_flight->WithLabelValues({"graphite", "false", "queryData"}).Inc();
    socks->WithLabelValues({"0", "my \"ds\"\n", "graphite"}).Observe(0.01);
    requests->WithLabelValues({"queryData", "ok", "plugin"}).Inc();
    grpc.Begin("/pluginv2.Data/QueryData", GrpcCallKind::Unary).End(grpc::StatusCode::OK);
  }
};

}  // namespace cv::metrics
