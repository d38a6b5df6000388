// What a registry gathers: metric families as plain values, and the Collector interface through
// which anything (metric vectors, the process collector) contributes families. Gathered values
// are snapshots owned by the caller.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace cv::metrics {

enum class MetricType { Counter, Gauge, Histogram };

struct LabelPair {
  std::string name;
  std::string value;
  bool operator==(const LabelPair&) const = default;
};

struct Bucket {
  double upper_bound = 0;
  std::uint64_t cumulative_count = 0;
};

// One series. Counters and gauges use `value`; histograms use `buckets` (finite bounds only, in
// ascending order), `count` and `sum`.
struct Sample {
  std::vector<LabelPair> labels;
  double value = 0;
  std::vector<Bucket> buckets;
  std::uint64_t count = 0;
  double sum = 0;
};

struct MetricFamily {
  std::string name;
  std::string help;
  MetricType type = MetricType::Counter;
  std::vector<Sample> samples;
};

// Contributes families to a registry. Describe names every family it can ever yield (the registry
// refuses a second collector claiming one of them); Collect appends current snapshots and may
// leave out families it cannot read right now. Both are called from many threads at once.
class Collector {
 public:
  virtual ~Collector() = default;
  virtual std::vector<std::string> Describe() const = 0;
  virtual void Collect(std::vector<MetricFamily>& out) const = 0;
};

// Namespace, subsystem and name joined by "_", empty parts left out with their separator.
std::string BuildFQName(std::string_view ns, std::string_view subsystem, std::string_view name);

// The name rules of the text format: [a-zA-Z_:][a-zA-Z0-9_:]* for metrics,
// [a-zA-Z_][a-zA-Z0-9_]* without a leading "__" for labels.
bool IsValidMetricName(std::string_view name);
bool IsValidLabelName(std::string_view name);

}  // namespace cv::metrics
