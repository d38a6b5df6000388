// Delta profiles: heap, block and mutex profiles that report only what happened since the
// previous request, computed from the cumulative records the recorders keep. One delta profiler
// per profile kind lives as long as the process; each serialises its requests with its own lock.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace cv::profiling {

using Stack = std::vector<uintptr_t>;

// Cumulative allocation record of one call stack and object size.
struct MemRecord {
  Stack stack;
  int64_t object_size = 0;
  int64_t alloc_objects = 0;
  int64_t free_objects = 0;
};

// Cumulative contention record of one call stack.
struct ContentionRecord {
  Stack stack;
  int64_t count = 0;
  int64_t cycles = 0;
};

struct HeapSample {
  const Stack* stack;  // points into the records given to Next
  int64_t object_size;
  int64_t alloc_objects, alloc_space, inuse_objects, inuse_space;
};

struct ContentionSample {
  const Stack* stack;  // points into the records given to Next
  int64_t contentions;
  int64_t delay_nanos;
};

// Estimates the true totals of a (count, bytes) pair that was sampled once per `rate` bytes on
// average: the chance that an object of the average size was sampled is 1 - e^(-size/rate).
std::pair<int64_t, int64_t> ScaleHeapSample(int64_t count, int64_t size, int64_t rate);

class DeltaHeapProfiler {
 public:
  // The samples to write for `records`: allocations since the previous call, and what is live.
  std::vector<HeapSample> Next(std::span<const MemRecord> records, int64_t rate);

 private:
  struct Entry {
    int64_t acc_alloc = 0;
    int64_t acc_inuse = 0;
    int64_t prev_alloc = 0;
  };
  std::mutex mu_;
  std::map<std::pair<Stack, int64_t>, Entry> entries_;
};

class DeltaContentionProfiler {
 public:
  // The samples to write for `records` (sorted here, by cycles, most first), with cycles turned
  // into nanoseconds at `cycles_per_nano`.
  std::vector<ContentionSample> Next(std::span<ContentionRecord> records, double cycles_per_nano);

 private:
  struct Entry {
    int64_t acc_count = 0;
    int64_t acc_cycles = 0;
    int64_t prev_count = 0;
    int64_t prev_nanos = 0;
  };
  std::mutex mu_;
  std::map<Stack, Entry> entries_;
};

}  // namespace cv::profiling
