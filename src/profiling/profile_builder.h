// Assembly of pprof profiles: the string table, one location per code address with its
// function, the mappings of the loaded objects, and the gzip form that is served. A builder makes
// one profile on one thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pprof/profile.pb.h"
#include "profiling/labels.h"
#include "profiling/symbolizer.h"

namespace cv::profiling {

struct ValueTypeName {
  std::string_view type;
  std::string_view unit;
};

class ProfileBuilder {
 public:
  ProfileBuilder(std::initializer_list<ValueTypeName> sample_types, ValueTypeName period_type,
                 int64_t period);

  int64_t String(std::string_view text);
  // `stack` holds code addresses innermost first, each already pointing into the calling
  // instruction (return addresses minus one), so that it names the right function and line.
  std::vector<uint64_t> Locations(std::span<const uintptr_t> stack);
  void AddSample(std::span<const uint64_t> location_ids, std::span<const int64_t> values,
                 const LabelSet& labels = {});
  // A sample with the numeric label key=num.
  void AddSample(std::span<const uint64_t> location_ids, std::span<const int64_t> values,
                 std::string_view num_key, int64_t num);
  void SetDuration(int64_t nanos) { profile_.set_duration_nanos(nanos); }
  void SetDefaultSampleType(std::string_view type) {
    profile_.set_default_sample_type(String(type));
  }

  // Adds the mappings that the locations use and hands the profile over.
  perftools::profiles::Profile Finish() &&;

  Symbolizer& symbolizer() { return symbolizer_; }

 private:
  uint64_t functionId(const Symbol& symbol);

  perftools::profiles::Profile profile_;
  Symbolizer symbolizer_;
  std::unordered_map<std::string, int64_t> strings_;
  std::unordered_map<uint64_t, uint64_t> locations_;     // address -> id
  std::unordered_map<std::string, uint64_t> functions_;  // system name -> id
  std::vector<bool> mapping_used_;
};

// The stack without the leading frames of the profiler's own recording code and of the
// allocation functions; the whole stack when nothing else is left.
std::span<const uintptr_t> TrimRecorderFrames(std::span<const uintptr_t> stack,
                                              Symbolizer& symbolizer);
// Return addresses as captured -> addresses inside the calls (each minus one).
std::vector<uintptr_t> CallSites(std::span<const uintptr_t> return_addresses);

// The serialized profile, gzip-compressed at the fastest level, as pprof tools read it.
std::string SerializeGzipped(const perftools::profiles::Profile& profile);
std::string GzipFastest(std::string_view data);

}  // namespace cv::profiling
