// CPU profiling by sampling: while a profile runs, the process's CPU-time timer raises SIGPROF
// at `hz` per second of CPU used, and the handler records the stack and profiling labels of
// whichever thread was running into a lock-free buffer that a collector thread drains. One
// profile runs at a time in the process.
#pragma once

#include <chrono>

#include "core/context.h"
#include "core/error.h"
#include "pprof/profile.pb.h"

namespace cv::profiling {

inline constexpr int kDefaultCpuHz = 100;

// Samples for `duration`, or until ctx ends (then the profile covers the time until then). Fails
// when another CPU profile is running or the timer cannot be set.
Result<perftools::profiles::Profile> ProfileCpu(const Context& ctx,
                                                std::chrono::nanoseconds duration,
                                                int hz = kDefaultCpuHz);

}  // namespace cv::profiling
