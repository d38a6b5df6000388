// A clock that tests move by hand, and a provider whose instances count their disposals.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "backend/records.h"
#include "instances/clock.h"
#include "instances/instance_manager.h"

namespace cv::instances::test {

class ManualClock final : public Clock {
 public:
  TimePoint Now() const override { return TimePoint(std::chrono::nanoseconds(now_.load())); }
  void Advance(std::chrono::nanoseconds d) { now_ += d.count(); }
  // Background threads nap briefly in real time and look at the hand-moved time again.
  void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                 TimePoint) const override {
    cv.wait_for(lock, std::chrono::milliseconds(1));
  }

 private:
  std::atomic<int64_t> now_{int64_t(1) << 40};
};

struct FakeInstance : Instance {
  explicit FakeInstance(int64_t v) : version(v) {}
  const int64_t version;
};

struct DisposableInstance : FakeInstance, InstanceDisposer {
  using FakeInstance::FakeInstance;
  void Dispose() override { ++disposals; }
  std::atomic<int> disposals{0};
};

// The call's data source ID is the key and its Updated time in seconds the settings version; an
// entry needs an update when the call's version is newer than the cached one.
class FakeProvider final : public InstanceProvider {
 public:
  Result<std::string> GetKey(const Context&, const backend::PluginContext& pc) override {
    if (!pc.DataSourceInstanceSettings) return Unexpected(NewError("no settings"));
    return std::to_string(pc.DataSourceInstanceSettings->ID);
  }
  bool NeedsUpdate(const Context&, const backend::PluginContext& pc,
                   const CachedInstance& cached) override {
    if (before_needs_update) before_needs_update(pc);
    return versionOf(pc) > versionOf(cached.PluginContext);
  }
  Result<InstancePtr> NewInstance(const Context&, const backend::PluginContext& pc) override {
    ++builds;
    if (build_delay.count() > 0) std::this_thread::sleep_for(build_delay);
    if (failing) return Unexpected(NewError("factory failed"));
    auto instance = std::make_shared<DisposableInstance>(versionOf(pc));
    std::lock_guard lock(mu);
    built.push_back(instance);
    return instance;
  }

  static int64_t versionOf(const backend::PluginContext& pc) {
    return pc.DataSourceInstanceSettings->Updated.UnixSeconds();
  }

  std::atomic<int> builds{0};
  std::atomic<bool> failing{false};
  std::chrono::milliseconds build_delay{0};
  std::function<void(const backend::PluginContext&)> before_needs_update;
  std::mutex mu;
  std::vector<std::shared_ptr<DisposableInstance>> built;
};

inline backend::PluginContext pluginContext(int64_t id, int64_t version) {
  backend::PluginContext pc;
  pc.DataSourceInstanceSettings.emplace();
  pc.DataSourceInstanceSettings->ID = id;
  pc.DataSourceInstanceSettings->Updated = backend::Instant(std::chrono::seconds(version));
  return pc;
}

// Waits (in real time, bounded) for a background thread to make `done` true.
inline bool eventually(const std::function<bool()>& done) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

inline int versionOf(const InstancePtr& instance) {
  return int(std::dynamic_pointer_cast<FakeInstance>(instance)->version);
}

}  // namespace cv::instances::test
