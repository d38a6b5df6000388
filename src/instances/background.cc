#include "instances/background_internal.h"

namespace cv::instances::internal {

DelayedRunner::DelayedRunner(std::chrono::nanoseconds delay, const Clock& clock)
    : delay_(delay), clock_(clock) {}

DelayedRunner::~DelayedRunner() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  for (Item& item : queue_) item.action();
}

void DelayedRunner::Schedule(std::function<void()> action) {
  {
    std::lock_guard lock(mu_);
    queue_.push_back(Item{clock_.Now() + delay_, std::move(action)});
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  }
  cv_.notify_all();
}

void DelayedRunner::run() {
  std::unique_lock lock(mu_);
  while (!stop_) {
    if (queue_.empty()) {
      cv_.wait(lock);
      continue;
    }
    if (clock_.Now() < queue_.front().due) {
      clock_.WaitUntil(cv_, lock, queue_.front().due);
      continue;
    }
    std::function<void()> action = std::move(queue_.front().action);
    queue_.pop_front();
    lock.unlock();
    action();
    lock.lock();
  }
}

ExpiringCache::ExpiringCache(std::chrono::nanoseconds ttl, std::chrono::nanoseconds sweep_interval,
                             const Clock& clock, EvictionHandler on_evicted)
    : ttl_(ttl),
      sweep_interval_(sweep_interval),
      clock_(clock),
      on_evicted_(std::move(on_evicted)) {
  // The first sweep is due one interval after construction, not after the thread got going.
  const Clock::TimePoint first_sweep = clock_.Now() + sweep_interval_;
  sweeper_ = std::thread([this, first_sweep] { sweepLoop(first_sweep); });
}

ExpiringCache::~ExpiringCache() {
  {
    std::lock_guard lock(sweep_mu_);
    stop_ = true;
  }
  sweep_cv_.notify_all();
  sweeper_.join();
}

ExpiringCache::Value ExpiringCache::Get(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end() || clock_.Now() >= it->second.expiry) return nullptr;
  return it->second.value;
}

void ExpiringCache::Set(const std::string& key, Value value) {
  std::lock_guard lock(mu_);
  entries_.insert_or_assign(key, Entry{std::move(value), clock_.Now() + ttl_});
}

bool ExpiringCache::Touch(const std::string& key, const Value& expected) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end() || it->second.value != expected) return false;
  const Clock::TimePoint now = clock_.Now();
  if (now >= it->second.expiry) return false;
  it->second.expiry = now + ttl_;
  return true;
}

void ExpiringCache::Delete(const std::string& key) {
  Value removed;
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return;
    removed = std::move(it->second.value);
    entries_.erase(it);
  }
  on_evicted_(key, removed);
}

void ExpiringCache::sweep() {
  std::vector<std::pair<std::string, Value>> expired;
  {
    std::lock_guard lock(mu_);
    const Clock::TimePoint now = clock_.Now();
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (now < it->second.expiry) {
        ++it;
        continue;
      }
      expired.emplace_back(it->first, std::move(it->second.value));
      it = entries_.erase(it);
    }
  }
  for (const auto& [key, value] : expired) on_evicted_(key, value);
}

void ExpiringCache::sweepLoop(Clock::TimePoint next) {
  std::unique_lock lock(sweep_mu_);
  while (!stop_) {
    if (clock_.Now() < next) {
      clock_.WaitUntil(sweep_cv_, lock, next);
      continue;
    }
    lock.unlock();
    sweep();
    lock.lock();
    next = clock_.Now() + sweep_interval_;
  }
}

}  // namespace cv::instances::internal
