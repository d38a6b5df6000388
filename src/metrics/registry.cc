/*
 * Keeps the collectors together with a sorted list of the family names they describe, and turns
 * them into one checked, ordered result. Register() rejects name clashes up front. Gather() copies
 * both lists under the lock, runs the collectors without it, then sorts and checks what they
 * delivered. WriteText() formats that result, or passes its error on.
 */
#include "metrics/registry.h"

#include <algorithm>

#include <fmt/format.h>

#include "metrics/process_collector.h"
#include "metrics/text_format.h"

namespace cv::metrics {

namespace {

// Orders by the first differing label, and puts the shorter list first when one is a prefix of the
// other. Values compare as text, so "10" comes before "9".
bool labelsLess(const Sample& a, const Sample& b) {
  const std::size_t n = std::min(a.labels.size(), b.labels.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (a.labels[i].name != b.labels[i].name) return a.labels[i].name < b.labels[i].name;
    if (a.labels[i].value != b.labels[i].value) return a.labels[i].value < b.labels[i].value;
  }
  return a.labels.size() < b.labels.size();
}

}  // namespace

void Registry::Register(std::shared_ptr<const Collector> collector) {
  if (!collector) throw ProgrammingError("cannot register a null collector");
  std::vector<std::string> described = collector->Describe();
  std::sort(described.begin(), described.end());
  std::lock_guard lock(mu_);
  // Checks every name before anything is changed, so a rejected collector leaves the registry as
  // it was. Sorting has put repeats next to each other: "a", "b", "b" throws at the third.
  for (std::size_t i = 0; i < described.size(); ++i) {
    const bool repeated = i > 0 && described[i] == described[i - 1];
    if (repeated || std::binary_search(names_.begin(), names_.end(), described[i])) {
      throw ProgrammingError(fmt::format(
          "duplicate metrics collector registration attempted: \"{}\" is already registered",
          described[i]));
    }
  }
  std::vector<std::string> merged;
  merged.reserve(names_.size() + described.size());
  // Merging two sorted lists keeps names_ sorted, which the binary searches here and in Gather()
  // depend on.
  std::merge(names_.begin(), names_.end(), described.begin(), described.end(),
             std::back_inserter(merged));
  names_ = std::move(merged);
  collectors_.push_back(std::move(collector));
}

Result<std::vector<MetricFamily>> Registry::Gather() const {
  std::vector<std::shared_ptr<const Collector>> collectors;
  std::vector<std::string> names;
  {
    std::lock_guard lock(mu_);
    // Both lists are copied under one lock so that they match. The copied pointers keep the
    // collectors alive while Collect() runs unlocked, and a slow collector does not block
    // Register().
    collectors = collectors_;
    names = names_;
  }
  std::vector<MetricFamily> families;
  families.reserve(names.size());
  for (const auto& collector : collectors) collector->Collect(families);

  std::erase_if(families, [](const MetricFamily& f) { return f.samples.empty(); });
  std::sort(families.begin(), families.end(),
            [](const MetricFamily& a, const MetricFamily& b) { return a.name < b.name; });
  for (std::size_t i = 0; i < families.size(); ++i) {
    MetricFamily& family = families[i];
    if (!std::binary_search(names.begin(), names.end(), family.name)) {
      return Unexpected(NewError(
          fmt::format("collected metric \"{}\" was not described by its collector", family.name)));
    }
    // Register() already rules out two collectors describing one name, so this catches a collector
    // that delivers a family twice or delivers another's.
    if (i > 0 && families[i - 1].name == family.name) {
      return Unexpected(
          NewError(fmt::format("metric family \"{}\" was collected twice", family.name)));
    }
    // After sorting, equal label sets are neighbours and one pass over adjacent pairs finds them.
    std::sort(family.samples.begin(), family.samples.end(), labelsLess);
    for (std::size_t s = 1; s < family.samples.size(); ++s) {
      if (family.samples[s - 1].labels == family.samples[s].labels) {
        return Unexpected(NewError(fmt::format(
            "collected metric \"{}\" was collected before with the same name and label values",
            family.name)));
      }
    }
  }
  return families;
}

Result<std::string> Registry::WriteText() const {
  auto families = Gather();
  if (!families) return Unexpected(families.error());
  std::string out;
  // The qualifier is needed because the member function hides the namespace function of the same
  // name.
  metrics::WriteText(*families, out);
  return out;
}

Registry& DefaultRegistry() {
  static Registry* const registry = [] {
    auto* r = new Registry();  // never destroyed: metrics may be updated until the process ends
    r->Register(NewProcessCollector());
    return r;
  }();
  return *registry;
}

}  // namespace cv::metrics
