/*
 * Samples running stacks on SIGPROF into a fixed array of slots and folds them into a CPU profile.
 * The handler claims a free slot, fills it and marks it ready; the thread inside ProfileCpu drains
 * ready slots about every 20 ms, counts equal pairs of stack and labels, and frees the slots. The
 * slot state is the only synchronisation between the two. A run clears the slots before sampling
 * is switched on, and stops the timer and sampling before the last drain.
 */
#include "profiling/cpu_profiler.h"

#include <atomic>
#include <cstring>
#include <errno.h>
#include <execinfo.h>
#include <map>
#include <mutex>
#include <signal.h>
#include <string>
#include <thread>
#include <tuple>
#include <ucontext.h>
#include <utility>

#include <sys/time.h>

#include "profiling/delta.h"
#include "profiling/labels.h"
#include "profiling/profile_builder.h"
#include "profiling/symbolizer.h"

namespace cv::profiling {

namespace {

// Deeper stacks lose their outermost frames; the handler's own frames count towards the limit too.
constexpr int kMaxCpuDepth = 64;
// At 100 Hz with 8 busy cores, about 16 slots fill between two drains.
constexpr size_t kSlots = 2048;

// kFree is 0, so the zero-initialised array starts out free.
enum SlotState : int { kFree = 0, kWriting = 1, kReady = 2 };

struct Slot {
  std::atomic<int> state;
  int depth;
  bool leaf_exact;  // frame 0 is the interrupted instruction, not a return address
  uint32_t labels_size;
  uintptr_t frames[kMaxCpuDepth];
  char labels[kMaxThreadLabelBytes];
};

// Static so that a handler still running on another thread after a profile ends never touches
// freed memory.
constinit Slot slots[kSlots] = {};
// Only ever grows; the handler takes it modulo kSlots.
constinit std::atomic<uint64_t> next_slot{0};
constinit std::atomic<bool> sampling{false};
constinit std::atomic<uint64_t> dropped{0};
std::mutex profile_in_use;

// A result of 0 means the pc is unknown on this architecture, and the handler then skips a fixed
// number of frames.
uintptr_t interruptedPc(void* ucontext) {
#if defined(__x86_64__)
  return static_cast<uintptr_t>(static_cast<ucontext_t*>(ucontext)->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  return static_cast<uintptr_t>(static_cast<ucontext_t*>(ucontext)->uc_mcontext.pc);
#else
  (void)ucontext;
  return 0;
#endif
}

void onSigprof(int, siginfo_t*, void* ucontext) {
  if (!sampling.load(std::memory_order_relaxed)) return;
  // The interrupted code may be about to read errno, so each path below restores it.
  const int saved_errno = errno;
  Slot& slot = slots[next_slot.fetch_add(1, std::memory_order_relaxed) % kSlots];
  int expected = kFree;
  // Acquire pairs with the release in drain(), so the slot is not overwritten while it is still
  // being copied. A slot that is not free costs the sample: waiting here could block the very
  // thread that must free it.
  if (!slot.state.compare_exchange_strong(expected, kWriting, std::memory_order_acquire)) {
    dropped.fetch_add(1, std::memory_order_relaxed);
    errno = saved_errno;
    return;
  }
  void** frames = reinterpret_cast<void**>(slot.frames);
  int n = backtrace(frames, kMaxCpuDepth);
  // Start at the interrupted instruction: what comes before it is this handler and the signal
  // trampoline.
  const uintptr_t pc = interruptedPc(ucontext);
  int start = -1;
  for (int i = 0; i < n && pc != 0; ++i) {
    if (slot.frames[i] == pc) {
      start = i;
      break;
    }
  }
  slot.leaf_exact = start >= 0;
  // Without a match, assume two leading frames, the handler and the trampoline.
  if (start < 0) start = n >= 2 ? 2 : n;
  // The ranges may overlap, hence memmove. With n = 10 and the pc at index 2, eight frames move to
  // the front.
  std::memmove(slot.frames, slot.frames + start,
               static_cast<size_t>(n - start) * sizeof(uintptr_t));
  slot.depth = n - start;
  // Nothing usable from the unwinder: keep at least the interrupted instruction.
  if (slot.depth == 0 && pc != 0) {
    slot.frames[0] = pc;
    slot.depth = 1;
    slot.leaf_exact = true;
  }
  slot.labels_size =
      static_cast<uint32_t>(CopyThreadLabelsForSignal(slot.labels, sizeof slot.labels));
  // Release publishes the plain fields above to the drain that sees kReady.
  slot.state.store(kReady, std::memory_order_release);
  errno = saved_errno;
}

struct SampleKey {
  Stack stack;  // call sites, innermost first
  std::string labels;
  bool operator<(const SampleKey& o) const {
    return std::tie(stack, labels) < std::tie(o.stack, o.labels);
  }
};

void drain(std::map<SampleKey, int64_t>& counts) {
  for (Slot& slot : slots) {
    // A slot still being written is left for a later pass.
    if (slot.state.load(std::memory_order_acquire) != kReady) continue;
    SampleKey key;
    key.stack.assign(slot.frames, slot.frames + slot.depth);
    // Callers' frames are return addresses: step back into the call instruction.
    for (size_t i = slot.leaf_exact ? 1 : 0; i < key.stack.size(); ++i) key.stack[i] -= 1;
    key.labels.assign(slot.labels, slot.labels_size);
    ++counts[std::move(key)];
    // Only after the copies above, because the handler may refill the slot at once.
    slot.state.store(kFree, std::memory_order_release);
  }
}

Status installHandler() {
  // Runs once per process; a failure is kept too and returned to later callers.
  static Status installed = []() -> Status {
    // The first backtrace() may load a library and allocate, which a signal handler must not do,
    // so warm up before installing it.
    WarmUpUnwinder();
    struct sigaction sa {};
    sa.sa_sigaction = onSigprof;
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&sa.sa_mask);
    // Left installed for good: a SIGPROF still pending after a profile ends must not meet the
    // default action, which ends the process.
    if (sigaction(SIGPROF, &sa, nullptr) != 0)
      return Unexpected(NewError(std::string("install SIGPROF handler: ") + std::strerror(errno)));
    return Ok();
  }();
  return installed;
}

// With hz 0 the timer value stays zero, which disarms it. 100 Hz gives an interval of 10000
// microseconds.
Status setTimer(int hz) {
  itimerval tv{};
  if (hz > 0) {
    tv.it_interval.tv_sec = 0;
    tv.it_interval.tv_usec = 1000000 / hz;
    tv.it_value = tv.it_interval;
  }
  if (setitimer(ITIMER_PROF, &tv, nullptr) != 0)
    return Unexpected(NewError(std::string("set profiling timer: ") + std::strerror(errno)));
  return Ok();
}

}  // namespace

Result<perftools::profiles::Profile> ProfileCpu(const Context& ctx,
                                                std::chrono::nanoseconds duration, int hz) {
  // Above 1000000 the interval would round down to 0 and disarm the timer.
  if (hz <= 0 || hz > 1000000) return Unexpected(NewError("cpu profiling rate out of range"));
  // A second caller fails at once instead of queueing; the lock is held until the profile is
  // built.
  std::unique_lock in_use(profile_in_use, std::try_to_lock);
  if (!in_use.owns_lock()) return Unexpected(NewError("cpu profiling already in use"));
  if (Status st = installHandler(); !st) return Unexpected(st.error());

  // Leftovers of a handler that ran after the last profile stopped belong to nobody.
  for (Slot& slot : slots) slot.state.store(kFree, std::memory_order_relaxed);
  dropped.store(0, std::memory_order_relaxed);
  std::map<SampleKey, int64_t> counts;
  const auto started = std::chrono::steady_clock::now();
  // On before the timer starts, or the first signals would be ignored.
  sampling.store(true, std::memory_order_release);
  if (Status st = setTimer(hz); !st) {
    sampling.store(false);
    return Unexpected(st.error());
  }
  const auto deadline = started + duration;
  while (std::chrono::steady_clock::now() < deadline && !ctx.Done()) {
    ctx.WaitFor(std::min<std::chrono::steady_clock::duration>(
        std::chrono::milliseconds(20), deadline - std::chrono::steady_clock::now()));
    drain(counts);
  }
  IgnoreError(setTimer(0), "the timer was set a moment ago; stopping it cannot fail");
  sampling.store(false, std::memory_order_release);
  // Measured, not taken from `duration`, since ctx may end the run early.
  const auto elapsed = std::chrono::steady_clock::now() - started;
  drain(counts);

  // CPU nanoseconds per sample: at 100 Hz it is 10000000, so 7 samples count as 70 ms.
  const int64_t period = 1000000000 / hz;
  ProfileBuilder b({{"samples", "count"}, {"cpu", "nanoseconds"}}, {"cpu", "nanoseconds"}, period);
  b.SetDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count());
  for (const auto& [key, count] : counts) {
    const std::vector<uint64_t> locations = b.Locations(key.stack);
    const int64_t values[] = {count, count * period};
    b.AddSample(locations, values, DecodeLabels(key.labels));
  }
  return std::move(b).Finish();
}

}  // namespace cv::profiling
