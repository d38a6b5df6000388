// The plugin's own metric definitions: the names, types, help texts, labels and buckets that the
// host's dashboards rely on.
#include "metrics/plugin_metrics.h"

#include <algorithm>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "metrics/all_definitions.h"
#include "metrics/grpc_server_metrics.h"
#include "metrics/text_format.h"
#include "support/matchers.h"

namespace cv::metrics {
namespace {

using test::Succeeds;
using ::testing::HasSubstr;

// One expected family. The labels stand in the order of definition, not sorted, so the test has to
// sort them before comparing.
struct Want {
  std::string_view name;
  std::string_view type;
  std::string_view help;
  std::vector<std::string> labels;
};

// Rows are looked up by name, so their order is free. The number of rows is checked too: a new
// metric in AllDefinitions needs a row here.
const Want kDefinitions[] = {
    {"plugins_active_instances", "gauge", "The number of active plugin instances", {}},
    {"plugins_datasource_instances_total",
     "counter",
     "The total number of data source instances created",
     {}},
    {"plugins_graphite_shared_render_requests_total",
     "counter",
     "The total number of Graphite render requests answered by an identical request already in "
     "flight",
     {}},
    {"corvane_plugin_request_total",
     "counter",
     "The total amount of plugin requests",
     {"endpoint", "status", "status_source"}},
    {"plugins_datasource_request_total",
     "counter",
     "A counter for outgoing requests for an external data source",
     {"datasource_type", "code", "method", "secure_socks_ds_proxy_enabled", "endpoint"}},
    {"plugins_datasource_request_duration_seconds",
     "histogram",
     "histogram of durations of outgoing external data source requests sent from Corvane",
     {"datasource_type", "code", "method", "secure_socks_ds_proxy_enabled", "endpoint"}},
    {"plugins_datasource_response_size_bytes",
     "histogram",
     "histogram of external data source response sizes returned to Corvane",
     {"datasource_type", "secure_socks_ds_proxy_enabled", "endpoint"}},
    {"plugins_datasource_response_size",
     "gauge",
     "gauge of data source response sizes returned to Corvane in bytes",
     {"datasource_type", "secure_socks_ds_proxy_enabled", "endpoint"}},
    {"plugins_datasource_request_in_flight",
     "gauge",
     "A gauge of outgoing external data source requests currently being sent by Corvane",
     {"datasource_type", "secure_socks_ds_proxy_enabled", "endpoint"}},
    {"corvane_secure_socks_requests_duration",
     "histogram",
     "Duration of requests to the secure socks proxy",
     {"code", "datasource", "datasource_type"}},
    {"grpc_server_started_total",
     "counter",
     "Total number of RPCs started on the server.",
     {"grpc_type", "grpc_service", "grpc_method"}},
    {"grpc_server_handled_total",
     "counter",
     "Total number of RPCs completed on the server, regardless of success or failure.",
     {"grpc_type", "grpc_service", "grpc_method", "grpc_code"}},
    {"grpc_server_msg_received_total",
     "counter",
     "Total number of RPC stream messages received on the server.",
     {"grpc_type", "grpc_service", "grpc_method"}},
    {"grpc_server_msg_sent_total",
     "counter",
     "Total number of gRPC stream messages sent by the server.",
     {"grpc_type", "grpc_service", "grpc_method"}},
    {"grpc_server_handling_seconds",
     "histogram",
     "Histogram of response latency (seconds) of gRPC that had been application-level handled "
     "by the server.",
     {"grpc_type", "grpc_service", "grpc_method"}},
};

TEST(PluginMetrics, DefinesEveryMetricWithItsHelpTypeAndLabels) {
  AllDefinitions all;
  auto families = all.registry.Gather();
  ASSERT_THAT(families, Succeeds());
  // The equal size catches a family that has no row, and the lookup in the loop catches a row that
  // has no family. Together they make table and registry match one to one.
  ASSERT_EQ(families->size(), std::size(kDefinitions));
  for (const Want& want : kDefinitions) {
    const auto it = std::find_if(families->begin(), families->end(),
                                 [&](const MetricFamily& f) { return f.name == want.name; });
    // Has to stop the test, because the iterator is dereferenced right after.
    ASSERT_NE(it, families->end()) << want.name;
    std::string text;
    // Writes this one family alone, so the expected HELP and TYPE lines cannot be matched by the
    // text of another. The pattern also requires TYPE to follow HELP directly.
    WriteText({*it}, text);
    EXPECT_THAT(text, HasSubstr(fmt::format("# HELP {} {}\n# TYPE {} {}\n", want.name, want.help,
                                            want.name, want.type)));
    std::vector<std::string> labels;
    // Label names are taken from the first sample, so every family must have one; at(0) throws on
    // a family without samples.
    for (const LabelPair& l : it->samples.at(0).labels) labels.push_back(l.name);
    // Gathered labels come in name order, whereas the table has the order of definition:
    // {grpc_type, grpc_service, grpc_method} becomes {grpc_method, grpc_service, grpc_type}. The
    // row is const, so a copy is sorted.
    std::vector<std::string> sorted = want.labels;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(labels, sorted) << want.name;
  }
}

TEST(PluginMetrics, HistogramsHaveTheirBuckets) {
  AllDefinitions all;
  // Asks for one child of the vector and copies its bounds, so that they compare with a plain
  // vector. The label values are given by position and must follow the order of definition in the
  // table above.
  const auto bounds = [](HistogramVec& vec, std::initializer_list<std::string_view> labels) {
    const auto b = vec.WithLabelValues(labels).Bounds();
    return std::vector<double>(b.begin(), b.end());
  };
  EXPECT_EQ(
      bounds(*all.ds.duration, {"graphite", "200", "GET", "false", "queryData"}),
      (std::vector<double>{0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 25, 50, 100}));
  const auto sizes = bounds(*all.ds.response_size, {"graphite", "false", "queryData"});
  // The sizes double from 128, so 27 bounds end at 128 * 2^26 = 8589934592. The length is asserted
  // first because the lines below index into the vector.
  ASSERT_EQ(sizes.size(), 27u);
  EXPECT_EQ(sizes.front(), 128);
  EXPECT_EQ(sizes[1], 256);
  EXPECT_EQ(sizes.back(), 8589934592.0);
  // The data source name holds quotes and a line break: a label value may be any such text, and
  // the buckets are the default ones.
  EXPECT_EQ(bounds(*all.socks, {"0", "my \"ds\"\n", "graphite"}), DefBuckets());
}

TEST(PluginMetrics, PluginIdLabelComesLastWhenAsked) {
  Registry registry;
  // The last argument adds the plugin_id label. The names are compared unsorted here, since
  // callers pass values by position and a label put anywhere but last would shift theirs.
  auto counter = NewPluginRequestCounter(registry, "ns", true);
  EXPECT_EQ(counter->Name(), "ns_plugin_request_total");
  EXPECT_EQ(counter->LabelNames(),
            (std::vector<std::string>{"endpoint", "status", "status_source", "plugin_id"}));
}

// The process-wide accessors define once and show the instance gauge before any instance exists.
TEST(PluginMetrics, AccessorsDefineOnceInTheDefaultRegistry) {
  // Equal addresses show that a second call returns the same object. Defining the metric again
  // would throw, as the last line of this test shows.
  Gauge& gauge = ActiveInstances();
  EXPECT_EQ(&gauge, &ActiveInstances());
  EXPECT_EQ(&PluginRequestTotal(), &PluginRequestTotal());
  EXPECT_EQ(&DatasourceInstancesTotal(), &DatasourceInstancesTotal());
  EXPECT_EQ(DatasourceRequests().requests, DatasourceRequests().requests);
  EXPECT_EQ(&SecureSocksRequestsDuration(), &SecureSocksRequestsDuration());
  auto text = DefaultRegistry().WriteText();
  ASSERT_THAT(text, Succeeds());
  // The leading line break ties the match to the start of a line, which keeps HELP and TYPE lines
  // out, and the trailing one makes 0 the whole value.
  EXPECT_THAT(*text, HasSubstr("\nplugins_active_instances 0\n"));
  EXPECT_THAT(*text, HasSubstr("\nplugins_datasource_instances_total 0\n"));
  gauge.Inc();
  EXPECT_THAT(DefaultRegistry().WriteText(), Succeeds(HasSubstr("\nplugins_active_instances 1\n")));
  // The default registry is shared by the whole process, so the gauge is put back to 0 for
  // whatever reads it next, including a repeated run of this test.
  gauge.Dec();
  // The accessor has already defined this name in the default registry, so defining it there
  // directly must be refused.
  EXPECT_THROW(NewActiveInstancesGauge(DefaultRegistry()), ProgrammingError);
}

}  // namespace
}  // namespace cv::metrics
