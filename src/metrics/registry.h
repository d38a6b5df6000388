// The metric registry: the collectors of one exposition, gathered as sorted families and written
// in the text format. DefaultRegistry() is the process-wide one that the collection answer shows;
// tests build their own. Registering happens at set-up; gathering may run on any number of
// threads at once, also while metrics are updated.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/error.h"
#include "metrics/family.h"

namespace cv::metrics {

class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Throws ProgrammingError when the collector names a family that is already registered (or
  // names one twice), or when it is null: metrics are defined once per process.
  void Register(std::shared_ptr<const Collector> collector);

  // Every family with at least one sample, sorted by name; samples sorted by their label values
  // (compared label by label in label-name order, byte-wise). Fails when two samples of a family
  // have the same labels or a collector yields a family it did not describe.
  [[nodiscard]] Result<std::vector<MetricFamily>> Gather() const;

  // Gather() written in the text exposition format (text_format.h).
  [[nodiscard]] Result<std::string> WriteText() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<const Collector>> collectors_;
  std::vector<std::string> names_;  // sorted
};

// The process-wide registry, with the process collector (process_*) already in it.
Registry& DefaultRegistry();

}  // namespace cv::metrics
