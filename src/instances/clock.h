// The time source of the instance caches, injectable so that expiry and delayed disposal can be
// tested without waiting. Clocks are shared by the request threads and the background threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace cv::instances {

class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
  // Blocks, with `lock` released, until Now() reaches `deadline` or `cv` is notified. May return
  // early (as condition variables do); callers re-check their condition.
  virtual void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                         TimePoint deadline) const = 0;
};

// The monotonic system clock: wall-clock jumps neither expire nor keep entries.
const Clock& SystemClock();

}  // namespace cv::instances
