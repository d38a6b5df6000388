// Sampled heap profiling: about one allocation per `rate` bytes is recorded with its call stack
// and size, and its free is recorded when it happens, so that both allocated and in-use totals
// exist per stack. In normal builds this library replaces the global operator new and delete,
// which report every allocation; in sanitizer builds the sanitizer owns them, the replacement is
// compiled out, and only allocations reported through RecordAllocation are seen. All functions
// are thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "profiling/delta.h"

namespace cv::profiling {

inline constexpr int64_t kDefaultMemProfileRate = 512 * 1024;

// Average bytes between samples; 1 records every allocation, 0 or less records none (the start
// state: SetupProfiler switches it on).
void SetMemProfileRate(int64_t rate);
int64_t MemProfileRate();

// Whether operator new and delete report to the profiler in this build.
bool AllocationHooksInstalled();

// Report an allocation of `size` bytes at `ptr`, and its release. The global operator new and
// delete call these; an allocator of its own may too. RecordFree of a pointer that was never
// sampled is cheap.
void RecordAllocation(void* ptr, size_t size);
void RecordFree(void* ptr);

// Cumulative records of every sampled stack and size since the process began.
std::vector<MemRecord> MemProfileRecords();

}  // namespace cv::profiling
