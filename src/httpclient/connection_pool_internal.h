// The transport's pool of connection handles, kept per pool key ("scheme://host:port|proxy").
// A template over the handle and the clock: the transport pools its libcurl handles with the steady
// clock and no indirection on the request path, tests pool plain objects on a clock they move.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace cv::httpclient::internal {

// What the pool keeps on each of its handles; pooled handles derive from it.
template <class Clock>
struct PoolSlot {
  std::string key;
  typename Clock::time_point idle_since;
  std::thread::id last_user;
  size_t shard = 0;
  std::shared_ptr<std::atomic<int64_t>> idle_count;  // the idle handles of its pool key
};

struct PoolLimits {
  int64_t max_conns_per_host = 0;  // 0: no limit
  int64_t max_idle_per_host = 2;
  int64_t max_idle_total = 100;              // 0: no limit
  std::chrono::nanoseconds idle_timeout{0};  // 0: idle handles stay
};

// Idle handles live in shards chosen by the calling thread, so that many threads taking and
// returning connections do not queue on one lock; a thread whose shard has no idle connection
// takes one from another shard before it opens a new one. The idle limits are counted across
// all shards, so they hold exactly. With a per-host connection limit the count of open
// connections must be exact too, so one shard holds everything then.
//
// `Handle` derives from PoolSlot<Clock> and is default-constructible; a new one is made when no
// idle handle fits. Handles are destroyed (their connections closed) outside the pool's locks.
template <class Handle, class Clock = std::chrono::steady_clock>
class ConnectionPool {
 public:
  using TimePoint = typename Clock::time_point;
  static constexpr size_t kShards = 16;
  // How often a caller waiting for a free connection looks at its context.
  static constexpr auto kWaitSlice = std::chrono::milliseconds(50);

  explicit ConnectionPool(PoolLimits limits) : limits_(limits) {}
  ~ConnectionPool() {
    for (auto& shard : shards_) delete shard.load(std::memory_order_relaxed);
  }
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // An idle handle of `key` (the one this thread used last if it is idle, else the newest), or a
  // new one. With a per-host limit reached, waits for a handle to come back or `ctx` to end.
  Result<std::unique_ptr<Handle>> Acquire(const Context& ctx, std::string_view key);

  // Takes back a handle that Acquire gave. A reusable one stays idle if its host and the pool
  // have room, making way by closing the oldest idle handle when only the pool's total is full.
  // Returns when the kept handle's idle time runs out, if it was kept and a time-out is set.
  std::optional<TimePoint> Release(std::unique_ptr<Handle> h, bool reusable);

  // Closes the handles idle for the idle time-out or longer; returns when the next one will be,
  // if any is left.
  std::optional<TimePoint> CloseExpiredIdle(TimePoint now);

  int64_t IdleCount() const { return idle_total_.load(std::memory_order_relaxed); }

 private:
  struct HostPool {
    std::vector<std::unique_ptr<Handle>> idle;  // oldest first
    int64_t active = 0;
  };
  struct Shard {
    std::mutex mu;
    std::condition_variable returned;
    std::map<std::string, HostPool, std::less<>> hosts;
  };

  size_t ownShard() const;
  Shard& shardAt(size_t i);
  Shard* existingShard(size_t i) const { return shards_[i].load(std::memory_order_acquire); }
  std::unique_ptr<Handle> takeIdleLocked(HostPool& pool);
  HostPool& hostLocked(Shard& shard, std::string_view key);
  std::shared_ptr<std::atomic<int64_t>> hostIdleCounter(std::string_view key);
  bool claimIdleSlot(Handle& h);
  bool evictOldestIdle(std::vector<std::unique_ptr<Handle>>& doomed);

  const PoolLimits limits_;
  const bool strict_ = limits_.max_conns_per_host > 0;
  // Made when a thread first uses one: most data sources are asked by a few threads at a time, and
  // every data source has a pool.
  std::array<std::atomic<Shard*>, kShards> shards_{};
  std::atomic<int64_t> idle_total_{0};
  // Idle handles per pool key, across shards; a handle keeps its key's counter.
  std::mutex counters_mu_;
  std::map<std::string, std::shared_ptr<std::atomic<int64_t>>, std::less<>> idle_per_key_;
};

template <class Handle, class Clock>
size_t ConnectionPool<Handle, Clock>::ownShard() const {
  if (strict_) return 0;
  // Threads are dealt out in turn rather than by a hash of their id, which leaves some shards
  // with twice their share of callers (and of returned connections) and others with none.
  static std::atomic<size_t> next{0};
  thread_local const size_t mine = next.fetch_add(1, std::memory_order_relaxed);
  return mine % kShards;
}

template <class Handle, class Clock>
typename ConnectionPool<Handle, Clock>::Shard& ConnectionPool<Handle, Clock>::shardAt(size_t i) {
  if (Shard* shard = existingShard(i)) return *shard;
  auto fresh = std::make_unique<Shard>();
  Shard* expected = nullptr;
  if (shards_[i].compare_exchange_strong(expected, fresh.get(), std::memory_order_acq_rel))
    return *fresh.release();
  return *expected;  // another thread made it first
}

template <class Handle, class Clock>
typename ConnectionPool<Handle, Clock>::HostPool& ConnectionPool<Handle, Clock>::hostLocked(
    Shard& shard, std::string_view key) {
  auto it = shard.hosts.find(key);
  if (it == shard.hosts.end()) it = shard.hosts.emplace(std::string(key), HostPool{}).first;
  return it->second;
}

template <class Handle, class Clock>
std::shared_ptr<std::atomic<int64_t>> ConnectionPool<Handle, Clock>::hostIdleCounter(
    std::string_view key) {
  std::lock_guard lock(counters_mu_);
  auto it = idle_per_key_.find(key);
  if (it == idle_per_key_.end())
    it = idle_per_key_.emplace(std::string(key), std::make_shared<std::atomic<int64_t>>(0)).first;
  return it->second;
}

template <class Handle, class Clock>
std::unique_ptr<Handle> ConnectionPool<Handle, Clock>::takeIdleLocked(HostPool& pool) {
  // The connection this thread used last, when idle: the peer's thread that serves it is then
  // likely still hot on the same core. Otherwise the newest idle one.
  auto pick = pool.idle.end() - 1;
  const auto self = std::this_thread::get_id();
  for (auto it = pool.idle.rbegin(); it != pool.idle.rend(); ++it) {
    if ((*it)->last_user == self) {
      pick = std::prev(it.base());
      break;
    }
  }
  auto h = std::move(*pick);
  pool.idle.erase(pick);
  h->idle_count->fetch_sub(1, std::memory_order_relaxed);
  idle_total_.fetch_sub(1, std::memory_order_relaxed);
  h->last_user = self;
  return h;
}

template <class Handle, class Clock>
Result<std::unique_ptr<Handle>> ConnectionPool<Handle, Clock>::Acquire(const Context& ctx,
                                                                       std::string_view key) {
  const size_t own = ownShard();
  Shard& shard = shardAt(own);
  std::unique_lock lock(shard.mu);
  for (;;) {
    HostPool& pool = hostLocked(shard, key);
    if (!pool.idle.empty()) {
      ++pool.active;
      return takeIdleLocked(pool);
    }
    if (!strict_) {
      // Another shard's idle connection beats a new one; busy shards are skipped, not waited for.
      for (size_t i = 1; i < kShards; ++i) {
        Shard* other_shard = existingShard((own + i) % kShards);
        if (other_shard == nullptr) continue;
        Shard& other = *other_shard;
        std::unique_lock other_lock(other.mu, std::try_to_lock);
        if (!other_lock.owns_lock()) continue;
        auto it = other.hosts.find(key);
        if (it == other.hosts.end() || it->second.idle.empty()) continue;
        auto h = takeIdleLocked(it->second);
        h->shard = own;
        ++pool.active;
        return h;
      }
    }
    const int64_t open = pool.active + static_cast<int64_t>(pool.idle.size());
    if (!strict_ || open < limits_.max_conns_per_host) {
      ++pool.active;
      lock.unlock();
      auto h = std::make_unique<Handle>();
      h->key = std::string(key);
      h->idle_count = hostIdleCounter(key);
      h->shard = own;
      h->last_user = std::this_thread::get_id();
      return h;
    }
    if (ctx.Done()) return Unexpected(ctx.Err().error());
    shard.returned.wait_for(lock, kWaitSlice);
  }
}

// Counts `h` in as idle if its host has room.
template <class Handle, class Clock>
bool ConnectionPool<Handle, Clock>::claimIdleSlot(Handle& h) {
  if (h.idle_count->fetch_add(1, std::memory_order_relaxed) >= limits_.max_idle_per_host) {
    h.idle_count->fetch_sub(1, std::memory_order_relaxed);
    return false;
  }
  idle_total_.fetch_add(1, std::memory_order_relaxed);
  return true;
}

// Removes the oldest idle handle of all shards, one shard's lock at a time; false when there is
// none. The newest is the likeliest reused, so the oldest makes way.
template <class Handle, class Clock>
bool ConnectionPool<Handle, Clock>::evictOldestIdle(std::vector<std::unique_ptr<Handle>>& doomed) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    size_t best_shard = kShards;
    std::string best_key;
    TimePoint best{TimePoint::max()};
    for (size_t i = 0; i < kShards; ++i) {
      Shard* shard = existingShard(i);
      if (shard == nullptr) continue;
      std::lock_guard lock(shard->mu);
      for (const auto& [key, pool] : shard->hosts) {
        if (!pool.idle.empty() && pool.idle.front()->idle_since < best) {
          best = pool.idle.front()->idle_since;
          best_shard = i;
          best_key = key;
        }
      }
    }
    if (best_shard == kShards) return false;
    Shard& shard = *existingShard(best_shard);
    std::lock_guard lock(shard.mu);
    auto it = shard.hosts.find(best_key);
    // Taken meanwhile: look again.
    if (it == shard.hosts.end() || it->second.idle.empty()) continue;
    auto h = std::move(it->second.idle.front());
    it->second.idle.erase(it->second.idle.begin());
    h->idle_count->fetch_sub(1, std::memory_order_relaxed);
    idle_total_.fetch_sub(1, std::memory_order_relaxed);
    doomed.push_back(std::move(h));
    return true;
  }
  return false;
}

template <class Handle, class Clock>
std::optional<typename Clock::time_point> ConnectionPool<Handle, Clock>::Release(
    std::unique_ptr<Handle> h, bool reusable) {
  std::vector<std::unique_ptr<Handle>> doomed;
  Shard& shard = shardAt(h->shard);
  const auto now = Clock::now();
  bool kept = reusable && claimIdleSlot(*h);
  if (kept && limits_.max_idle_total > 0 &&
      idle_total_.load(std::memory_order_relaxed) > limits_.max_idle_total &&
      !evictOldestIdle(doomed)) {
    // Nothing else is idle to make way (the others are being taken right now): this one goes.
    h->idle_count->fetch_sub(1, std::memory_order_relaxed);
    idle_total_.fetch_sub(1, std::memory_order_relaxed);
    kept = false;
  }
  {
    std::lock_guard lock(shard.mu);
    HostPool& pool = hostLocked(shard, h->key);
    --pool.active;
    if (kept) {
      h->idle_since = now;
      pool.idle.push_back(std::move(h));
    } else if (pool.idle.empty() && pool.active == 0) {
      shard.hosts.erase(h->key);
    }
  }
  if (h) doomed.push_back(std::move(h));
  if (strict_) shard.returned.notify_one();
  // The doomed handles (and their connections) close on return, outside the lock.
  if (kept && limits_.idle_timeout > std::chrono::nanoseconds(0))
    return now + std::chrono::duration_cast<typename Clock::duration>(limits_.idle_timeout);
  return std::nullopt;
}

template <class Handle, class Clock>
std::optional<typename Clock::time_point> ConnectionPool<Handle, Clock>::CloseExpiredIdle(
    TimePoint now) {
  std::vector<std::unique_ptr<Handle>> doomed;
  std::optional<TimePoint> next;
  for (size_t s = 0; s < kShards; ++s) {
    Shard* existing = existingShard(s);
    if (existing == nullptr) continue;
    Shard& shard = *existing;
    std::lock_guard lock(shard.mu);
    for (auto it = shard.hosts.begin(); it != shard.hosts.end();) {
      auto& idle = it->second.idle;
      size_t expired = 0;
      while (expired < idle.size() && now - idle[expired]->idle_since >= limits_.idle_timeout)
        ++expired;
      for (size_t i = 0; i < expired; ++i) {
        idle[i]->idle_count->fetch_sub(1, std::memory_order_relaxed);
        idle_total_.fetch_sub(1, std::memory_order_relaxed);
        doomed.push_back(std::move(idle[i]));
      }
      idle.erase(idle.begin(), idle.begin() + static_cast<std::ptrdiff_t>(expired));
      if (!idle.empty()) {
        const auto at = idle.front()->idle_since +
                        std::chrono::duration_cast<typename Clock::duration>(limits_.idle_timeout);
        if (!next || at < *next) next = at;
      }
      if (idle.empty() && it->second.active == 0) {
        it = shard.hosts.erase(it);
      } else {
        ++it;
      }
    }
  }
  {
    // Counters of pool keys that no handle holds any more go too.
    std::lock_guard lock(counters_mu_);
    std::erase_if(idle_per_key_, [](const auto& entry) { return entry.second.use_count() == 1; });
  }
  return next;
}

}  // namespace cv::httpclient::internal
