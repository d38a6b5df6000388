/*
 * Times waits on a mutex and adds them up by call stack in two process-wide stores, one for
 * waiting stacks and one for holding stacks. A contended lock() measures its wait and charges it
 * to its own stack. An unlock() that sees waiters leaves the holder's stack in the handoff, and
 * the next locker that waited charges its wait to that stack. Sampling thins the events, and each
 * kept one is weighted to stand for those skipped.
 */
#include "profiling/contention.h"

#include <chrono>
#include <map>

#include "profiling/symbolizer.h"

namespace cv::profiling {

namespace internal {

constexpr int kMaxContentionDepth = 32;

constinit std::atomic<int64_t> block_rate{0};
constinit std::atomic<int64_t> mutex_fraction{0};

struct ContentionStore {
  std::mutex mu;
  // Sampled events are de-biased on the way in, so the totals are fractional.
  std::map<Stack, std::pair<double, double>> by_stack;  // count, cycles
};

// Never deleted, so a Mutex used during static destruction can still record.
ContentionStore& blockStore() {
  static ContentionStore* store = new ContentionStore;
  return *store;
}
ContentionStore& mutexStore() {
  static ContentionStore* store = new ContentionStore;
  return *store;
}

int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Xorshift with one state per thread, so no locking. The seed is made odd because a zero state
// would stay zero.
uint64_t randomNumber() {
  thread_local uint64_t state = reinterpret_cast<uintptr_t>(&state) | 1;
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  return state;
}

// The store's lock is a plain std::mutex, so recording never profiles itself.
void add(ContentionStore& store, std::span<const uintptr_t> stack, double count, double cycles) {
  std::lock_guard lock(store.mu);
  auto& [c, cy] = store.by_stack[Stack(stack.begin(), stack.end())];
  c += count;
  cy += cycles;
}

void recordBlock(int64_t cycles) {
  const int64_t rate = block_rate.load(std::memory_order_relaxed);
  if (rate <= 0) return;
  // A wait may measure as 0, and cycles is a divisor below.
  cycles = std::max<int64_t>(cycles, 1);
  // Waits of at least `rate` are always kept, shorter ones with chance cycles/rate. At rate 1000 a
  // wait of 250 is kept one time in four and then added as 4 waits and 1000 cycles.
  if (rate > 1 && cycles < rate && static_cast<int64_t>(randomNumber() % rate) >= cycles) return;
  uintptr_t frames[kMaxContentionDepth];
  const int depth = CaptureStack(frames, kMaxContentionDepth);
  // A short wait stands for rate/cycles waits like it that were not sampled.
  if (cycles < rate) {
    add(blockStore(), std::span(frames, depth), static_cast<double>(rate) / cycles,
        static_cast<double>(rate));
  } else {
    add(blockStore(), std::span(frames, depth), 1, static_cast<double>(cycles));
  }
}

void recordMutex(std::span<const uintptr_t> holder_stack, int64_t cycles) {
  const int64_t fraction = mutex_fraction.load(std::memory_order_relaxed);
  if (fraction <= 0) return;
  if (fraction > 1 && randomNumber() % fraction != 0) return;
  add(mutexStore(), holder_stack, static_cast<double>(fraction),
      static_cast<double>(fraction) * static_cast<double>(cycles));
}

std::vector<ContentionRecord> recordsOf(ContentionStore& store) {
  std::lock_guard lock(store.mu);
  std::vector<ContentionRecord> out;
  out.reserve(store.by_stack.size());
  for (const auto& [stack, v] : store.by_stack) {
    // Only the copy is truncated: a stored count of 2.5 reads as 2, and after another 2.5 as 5.
    out.push_back({stack, static_cast<int64_t>(v.first), static_cast<int64_t>(v.second)});
  }
  return out;
}

}  // namespace internal

struct Mutex::Handoff {
  bool valid = false;
  int depth = 0;
  uintptr_t frames[internal::kMaxContentionDepth];
};

void SetBlockProfileRate(int64_t rate) {
  if (rate > 0) WarmUpUnwinder();
  internal::block_rate.store(rate, std::memory_order_relaxed);
}

int64_t BlockProfileRate() {
  return internal::block_rate.load(std::memory_order_relaxed);
}

int64_t SetMutexProfileFraction(int64_t fraction) {
  if (fraction < 0) return internal::mutex_fraction.load(std::memory_order_relaxed);
  if (fraction > 0) WarmUpUnwinder();
  return internal::mutex_fraction.exchange(fraction, std::memory_order_relaxed);
}

std::vector<ContentionRecord> BlockProfileRecords() {
  return internal::recordsOf(internal::blockStore());
}
std::vector<ContentionRecord> MutexProfileRecords() {
  return internal::recordsOf(internal::mutexStore());
}

Mutex::Mutex() = default;
Mutex::~Mutex() = default;

bool Mutex::try_lock() {
  if (!mu_.try_lock()) return false;
  // Taken without waiting: a handed-over stack belongs to a wait that someone else ends.
  if (handoff_) handoff_->valid = false;
  return true;
}

// The uncontended path returns before any clock read.
void Mutex::lock() {
  if (try_lock()) return;
  const bool profiling = internal::block_rate.load(std::memory_order_relaxed) > 0 ||
                         internal::mutex_fraction.load(std::memory_order_relaxed) > 0;
  if (!profiling) {
    mu_.lock();
    return;
  }
  const int64_t start = internal::nowNanos();
  // Raised before blocking, so that the holder's unlock() can see that its stack is wanted.
  waiters_.fetch_add(1, std::memory_order_relaxed);
  mu_.lock();
  waiters_.fetch_sub(1, std::memory_order_relaxed);
  const int64_t waited = internal::nowNanos() - start;
  // From here to the return mu_ is held, which is what makes reading handoff_ valid.
  internal::recordBlock(waited);
  if (handoff_ && handoff_->valid) {
    internal::recordMutex(std::span(handoff_->frames, handoff_->depth), waited);
    handoff_->valid = false;
  }
}

void Mutex::unlock() {
  if (waiters_.load(std::memory_order_relaxed) > 0 &&
      internal::mutex_fraction.load(std::memory_order_relaxed) > 0) {
    // Must happen before mu_ is released, since the next holder reads the handoff. The buffer is
    // allocated once per mutex and then reused.
    if (!handoff_) handoff_ = std::make_unique<Handoff>();
    handoff_->depth = CaptureStack(handoff_->frames, internal::kMaxContentionDepth);
    handoff_->valid = true;
  }
  mu_.unlock();
}

}  // namespace cv::profiling
