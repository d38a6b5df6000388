#include "profiling/heap_profiler.h"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>

#include "profiling/symbolizer.h"

namespace cv::profiling {

namespace internal {

constexpr int kMaxHeapDepth = 64;

struct Bucket {
  Stack stack;
  int64_t object_size = 0;
  std::atomic<int64_t> allocs{0};
  std::atomic<int64_t> frees{0};
};

struct StackSizeHash {
  size_t operator()(const std::pair<Stack, int64_t>& k) const noexcept {
    size_t h = std::hash<int64_t>()(k.second);
    for (uintptr_t pc : k.first) h = h * 1099511628211u ^ pc;
    return h;
  }
};

// Buckets are never freed: a live sampled object points at its bucket until it is deleted,
// which may happen during static destruction. Reached through a leaked pointer for that reason.
struct BucketStore {
  std::mutex mu;
  std::unordered_map<std::pair<Stack, int64_t>, std::unique_ptr<Bucket>, StackSizeHash> by_key;
};

BucketStore& buckets() {
  static BucketStore* store = new BucketStore;
  return *store;
}

// Live sampled objects: an open-addressed table of addresses, lock-free for the hot path of
// delete, which must answer "not sampled" for almost every pointer. Probing is bounded, so a
// table full of tombstones costs no more than kProbe loads; an allocation that finds no free slot
// in its window is simply not sampled.
constexpr size_t kLiveSlots = 1 << 16;
constexpr size_t kProbe = 32;
constexpr uintptr_t kEmpty = 0;
constexpr uintptr_t kTombstone = 1;

struct LiveSlot {
  std::atomic<uintptr_t> key;
  std::atomic<Bucket*> bucket;
};
constinit LiveSlot live_slots[kLiveSlots] = {};
constinit std::atomic<int64_t> live_count{0};
constinit std::atomic<int64_t> mem_rate{0};

size_t slotOf(uintptr_t p) {
  return (p >> 4) * 0x9E3779B97F4A7C15ull >> 48;
}

struct ThreadSampler {
  int64_t until_sample;  // bytes to go; 0 = not yet drawn
  uint64_t rng;
  bool in_hook;  // the recorder's own allocations are never sampled
};
thread_local ThreadSampler tls_sampler __attribute__((tls_model("initial-exec")));

int64_t nextDistance(ThreadSampler& s, int64_t rate) {
  if (s.rng == 0) s.rng = reinterpret_cast<uintptr_t>(&s) ^ 0x2545F4914F6CDD1Dull;
  s.rng ^= s.rng << 13;
  s.rng ^= s.rng >> 7;
  s.rng ^= s.rng << 17;
  // Exponential gaps make every byte equally likely to be the sampled one.
  const double u = (static_cast<double>(s.rng >> 11) + 1) / 9007199254740993.0;
  return std::max<int64_t>(1, static_cast<int64_t>(-std::log(u) * static_cast<double>(rate)));
}

Bucket* bucketFor(std::span<const uintptr_t> stack, int64_t size) {
  BucketStore& store = buckets();
  std::lock_guard lock(store.mu);
  auto [it, fresh] = store.by_key.try_emplace({Stack(stack.begin(), stack.end()), size});
  if (fresh) {
    it->second = std::make_unique<Bucket>();
    it->second->stack = it->first.first;
    it->second->object_size = size;
  }
  return it->second.get();
}

bool insertLive(uintptr_t p, Bucket* b) {
  const size_t start = slotOf(p);
  for (size_t i = 0; i < kProbe; ++i) {
    LiveSlot& slot = live_slots[(start + i) % kLiveSlots];
    uintptr_t k = slot.key.load(std::memory_order_relaxed);
    if (k != kEmpty && k != kTombstone) continue;
    // Claim the slot with a placeholder first, so a concurrent lookup never pairs the address
    // with a stale bucket.
    if (!slot.key.compare_exchange_strong(k, kTombstone + 1, std::memory_order_acquire)) continue;
    slot.bucket.store(b, std::memory_order_relaxed);
    slot.key.store(p, std::memory_order_release);
    live_count.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  return false;
}

Bucket* removeLive(uintptr_t p) {
  const size_t start = slotOf(p);
  for (size_t i = 0; i < kProbe; ++i) {
    LiveSlot& slot = live_slots[(start + i) % kLiveSlots];
    uintptr_t k = slot.key.load(std::memory_order_acquire);
    if (k == kEmpty) return nullptr;
    if (k != p) continue;
    Bucket* b = slot.bucket.load(std::memory_order_relaxed);
    // Only the thread that frees p gets here for p, so a plain store would do; the exchange
    // keeps it honest if a caller frees twice.
    if (!slot.key.compare_exchange_strong(k, kTombstone, std::memory_order_acq_rel)) return nullptr;
    live_count.fetch_sub(1, std::memory_order_relaxed);
    return b;
  }
  return nullptr;
}

void sample(void* ptr, size_t size) {
  ThreadSampler& s = tls_sampler;
  s.in_hook = true;
  uintptr_t frames[kMaxHeapDepth];
  const int depth = CaptureStack(frames, kMaxHeapDepth);
  Bucket* b = bucketFor(std::span(frames, static_cast<size_t>(depth)), static_cast<int64_t>(size));
  if (insertLive(reinterpret_cast<uintptr_t>(ptr), b))
    b->allocs.fetch_add(1, std::memory_order_relaxed);
  s.in_hook = false;
}

}  // namespace internal

void SetMemProfileRate(int64_t rate) {
  if (rate > 0) WarmUpUnwinder();
  internal::mem_rate.store(rate, std::memory_order_relaxed);
}

int64_t MemProfileRate() {
  return internal::mem_rate.load(std::memory_order_relaxed);
}

bool AllocationHooksInstalled() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return false;
#else
  return true;
#endif
}

void RecordAllocation(void* ptr, size_t size) {
  using namespace internal;
  const int64_t rate = mem_rate.load(std::memory_order_relaxed);
  if (rate <= 0 || ptr == nullptr) return;
  ThreadSampler& s = tls_sampler;
  if (s.in_hook) return;
  if (rate > 1) {
    if (s.until_sample == 0) s.until_sample = nextDistance(s, rate);
    if (s.until_sample > static_cast<int64_t>(size)) {
      s.until_sample -= static_cast<int64_t>(size);
      return;
    }
    s.until_sample = nextDistance(s, rate);
  }
  sample(ptr, size);
}

void RecordFree(void* ptr) {
  using namespace internal;
  if (ptr == nullptr || live_count.load(std::memory_order_relaxed) == 0) return;
  if (Bucket* b = removeLive(reinterpret_cast<uintptr_t>(ptr))) {
    b->frees.fetch_add(1, std::memory_order_relaxed);
  }
}

std::vector<MemRecord> MemProfileRecords() {
  internal::BucketStore& store = internal::buckets();
  internal::ThreadSampler& s = internal::tls_sampler;
  const bool was_in_hook = s.in_hook;
  s.in_hook = true;  // the copy below allocates; it must not be sampled into the set it reads
  std::vector<MemRecord> out;
  {
    std::lock_guard lock(store.mu);
    out.reserve(store.by_key.size());
    for (const auto& [key, b] : store.by_key) {
      const int64_t frees = b->frees.load(std::memory_order_relaxed);
      const int64_t allocs = b->allocs.load(std::memory_order_relaxed);
      out.push_back({b->stack, b->object_size, allocs, std::min(frees, allocs)});
    }
  }
  s.in_hook = was_in_hook;
  return out;
}

}  // namespace cv::profiling

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)

// Every allocation of the process comes through here; with the profiler off the extra cost is
// one relaxed load on new and one on delete.
namespace cv::profiling::internal {

void* allocate(size_t size) {
  for (;;) {
    if (void* p = std::malloc(size != 0 ? size : 1)) {
      cv::profiling::RecordAllocation(p, size);
      return p;
    }
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

void* allocateAligned(size_t size, std::align_val_t align) {
  const size_t a = std::max(static_cast<size_t>(align), sizeof(void*));
  for (;;) {
    void* p = nullptr;
    if (posix_memalign(&p, a, size != 0 ? size : 1) == 0) {
      cv::profiling::RecordAllocation(p, size);
      return p;
    }
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

void release(void* p) noexcept {
  if (p == nullptr) return;
  cv::profiling::RecordFree(p);
  std::free(p);
}

}  // namespace cv::profiling::internal

using cv::profiling::internal::allocate;
using cv::profiling::internal::allocateAligned;
using cv::profiling::internal::release;

void* operator new(size_t size) {
  return allocate(size);
}
void* operator new[](size_t size) {
  return allocate(size);
}
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new(size_t size, std::align_val_t align) {
  return allocateAligned(size, align);
}
void* operator new[](size_t size, std::align_val_t align) {
  return allocateAligned(size, align);
}
void* operator new(size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  try {
    return allocateAligned(size, align);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  try {
    return allocateAligned(size, align);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept {
  release(p);
}
void operator delete[](void* p) noexcept {
  release(p);
}
void operator delete(void* p, size_t) noexcept {
  release(p);
}
void operator delete[](void* p, size_t) noexcept {
  release(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  release(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  release(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
  release(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
  release(p);
}
void operator delete(void* p, size_t, std::align_val_t) noexcept {
  release(p);
}
void operator delete[](void* p, size_t, std::align_val_t) noexcept {
  release(p);
}
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  release(p);
}
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  release(p);
}

#endif
