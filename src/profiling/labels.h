// Profiling labels: key/value pairs that tag the CPU samples of the thread that carries them. A
// label set travels in the call's context and is installed on the running thread; the CPU
// profiler's signal handler reads the thread's set without locks or allocation. Label sets are
// plain values; the thread's set belongs to that thread alone.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"

namespace cv::profiling {

// Sorted by key, each key once.
class LabelSet {
 public:
  LabelSet() = default;
  LabelSet(std::initializer_list<std::pair<std::string, std::string>> labels);

  // Sets key to value, replacing an earlier value of the key.
  void Set(std::string_view key, std::string_view value);
  // nullptr when absent.
  const std::string* Find(std::string_view key) const;
  const std::vector<std::pair<std::string, std::string>>& Labels() const { return labels_; }
  bool empty() const { return labels_.empty(); }

  bool operator==(const LabelSet&) const = default;

 private:
  std::vector<std::pair<std::string, std::string>> labels_;
};

// A context whose labels are those of ctx with `labels` set over them.
[[nodiscard]] Context WithLabels(const Context& ctx, const LabelSet& labels);
// The labels of ctx; empty when it carries none.
LabelSet LabelsFromContext(const Context& ctx);

// Installs `labels` as the current thread's labels. Pairs that do not fit the thread's fixed
// label buffer (kMaxThreadLabelBytes in all) are left out, whole, so a sample never carries a
// cut value.
void SetThreadLabels(const LabelSet& labels);
// The current thread's labels.
LabelSet ThreadLabels();

inline constexpr size_t kMaxThreadLabelBytes = 512;

// The thread's labels as "key\0value\0key\0value\0..." copied into `out`; returns the bytes
// written. Async-signal-safe: for the CPU profiler's handler, which runs on the labelled thread.
size_t CopyThreadLabelsForSignal(char* out, size_t capacity);
// The inverse of the encoding above.
LabelSet DecodeLabels(std::string_view encoded);

}  // namespace cv::profiling
