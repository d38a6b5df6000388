// The two background workers of the instance caches: delayed disposal of replaced instances and
// the expiring map of the TTL manager with its sweep. Each owns its thread and stops and joins it
// when destroyed.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "instances/clock.h"
#include "instances/instance_manager.h"

namespace cv::instances::internal {

// Runs actions a fixed delay after they were scheduled, in scheduling order, on one thread that is
// started by the first Schedule. Destruction runs the actions still pending at once, so nothing
// scheduled is lost.
class DelayedRunner {
 public:
  DelayedRunner(std::chrono::nanoseconds delay, const Clock& clock);
  ~DelayedRunner();
  DelayedRunner(const DelayedRunner&) = delete;
  DelayedRunner& operator=(const DelayedRunner&) = delete;

  void Schedule(std::function<void()> action);

 private:
  struct Item {
    Clock::TimePoint due;
    std::function<void()> action;
  };
  void run();

  const std::chrono::nanoseconds delay_;
  const Clock& clock_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Item> queue_;  // due times never decrease: the delay is fixed
  bool stop_ = false;
  std::thread thread_;
};

// A map from text key to cached instance whose entries expire `ttl` after they were last stored or
// touched. Expired entries read as absent; they leave the map through Delete or the sweep, which
// runs every `sweep_interval` on a thread of its own. Whatever removes an entry calls the eviction
// handler for it exactly once, after the map's lock was released. Destruction evicts nothing.
class ExpiringCache {
 public:
  using Value = std::shared_ptr<const CachedInstance>;
  using EvictionHandler = std::function<void(const std::string& key, const Value& value)>;

  ExpiringCache(std::chrono::nanoseconds ttl, std::chrono::nanoseconds sweep_interval,
                const Clock& clock, EvictionHandler on_evicted);
  ~ExpiringCache();
  ExpiringCache(const ExpiringCache&) = delete;
  ExpiringCache& operator=(const ExpiringCache&) = delete;

  // nullptr when absent or expired.
  Value Get(const std::string& key) const;
  void Set(const std::string& key, Value value);
  // Pushes the expiry of `key` ahead, but only while its entry is still `expected` and unexpired:
  // a renewal that lost a race with a replacement or an expiry must not bring the old entry back.
  bool Touch(const std::string& key, const Value& expected);
  // Removes the entry, expired or not, and evicts it on this thread.
  void Delete(const std::string& key);

 private:
  struct Entry {
    Value value;
    Clock::TimePoint expiry;
  };
  void sweepLoop(Clock::TimePoint first_sweep);
  void sweep();

  const std::chrono::nanoseconds ttl_;
  const std::chrono::nanoseconds sweep_interval_;
  const Clock& clock_;
  const EvictionHandler on_evicted_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;

  std::mutex sweep_mu_;
  std::condition_variable sweep_cv_;
  bool stop_ = false;
  std::thread sweeper_;
};

}  // namespace cv::instances::internal
