// Contention profiling of our own mutex type. `Mutex` is a drop-in std::mutex that, while the
// block profile rate or the mutex profile fraction is set, records how long lockers waited:
// the block profile charges the wait to the waiting stack, the mutex profile to the stack that
// held the lock and handed it over. With both off it costs one relaxed load per contended lock.
// All functions are thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "profiling/delta.h"

namespace cv::profiling {

// Block profile: on average one sample per `rate` nanoseconds spent waiting; 1 records every
// wait; 0 or less records none.
void SetBlockProfileRate(int64_t rate);
int64_t BlockProfileRate();
// Mutex profile: on average one of `fraction` contention events is recorded; 0 records none.
// A negative value only reads. Returns the previous fraction.
int64_t SetMutexProfileFraction(int64_t fraction);

// Cumulative records since the process began. Their cycles are steady-clock nanoseconds.
std::vector<ContentionRecord> BlockProfileRecords();
std::vector<ContentionRecord> MutexProfileRecords();
inline constexpr double kCyclesPerNanosecond = 1.0;

class Mutex {
 public:
  Mutex();
  ~Mutex();
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock();
  bool try_lock();
  void unlock();

 private:
  struct Handoff;
  std::mutex mu_;
  std::atomic<int32_t> waiters_{0};
  // Written by the holder before it unlocks, read by the next holder: both under mu_.
  std::unique_ptr<Handoff> handoff_;
};

}  // namespace cv::profiling
