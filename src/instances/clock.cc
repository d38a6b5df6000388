#include "instances/clock.h"

namespace cv::instances {
namespace {

class steadyClock final : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::steady_clock::now(); }
  void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                 TimePoint deadline) const override {
    cv.wait_until(lock, deadline);
  }
};

}  // namespace

const Clock& SystemClock() {
  static const steadyClock clock;
  return clock;
}

}  // namespace cv::instances
