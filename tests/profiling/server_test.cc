/*
 * Starts one profile server on a free loopback port, fetches its profiles over HTTP, parses them
 * and looks for known functions on the sampled stacks. The helpers at the top make allocations,
 * CPU load and lock contention of known size, which the samples must then show. Sampling rates and
 * delta baselines belong to the whole process, so tests that raise a rate lower it again, and the
 * contention test fetches its profiles once beforehand to discard older events. Only the start-up
 * test at the end makes servers of its own.
 */
#include "profiling/server.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <httplib.h>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "profiling/contention.h"
#include "profiling/heap_profiler.h"
#include "profiling/labels.h"
#include "profiling/testing/profile_reading.h"

// Names the profiles must show; kept out of line so each is a frame of its own.
namespace {

// Keeps the blocks reachable and live across the heap fetches; the heap test frees them and clears
// the list itself.
std::vector<void*> retained;

// With n = 10 and size = 3000 this frame accounts for 10 objects and 30000 bytes. Growth of the
// list would be charged to the same frame, so the caller must reserve room first.
__attribute__((noinline)) void AllocateRetainedBlocks(int n, size_t size) {
  for (int i = 0; i < n; ++i) {
    void* p = ::operator new(size);
    // Sanitizer builds keep their own operator new: report the allocation by hand there.
    if (!cv::profiling::AllocationHooksInstalled()) cv::profiling::RecordAllocation(p, size);
    retained.push_back(p);
  }
  // Emits no instruction, but the compiler must assume it reads and writes memory, so the stores
  // above can't be moved past it.
  asm volatile("" ::: "memory");
}

// Burns CPU time instead of sleeping, because a CPU profile sees only running threads. The clock
// is read once per 1000 steps, which keeps most of the time in this function's own arithmetic.
__attribute__((noinline)) double SpinOnProfiledCpu(std::chrono::milliseconds how_long) {
  // Volatile forces a real load and store per step; otherwise the inner loop could be folded away.
  volatile double x = 1;
  const auto end = std::chrono::steady_clock::now() + how_long;
  while (std::chrono::steady_clock::now() < end) {
    for (int i = 0; i < 1000; ++i) x = x * 1.0000001 + 0.5;
  }
  return x;
}

__attribute__((noinline)) void HoldLockAWhile(cv::profiling::Mutex& mu, std::atomic<bool>& held) {
  mu.lock();
  // Set only once the lock is owned, so a thread that sees true and then calls lock() has to wait
  // for the sleep below.
  held = true;
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  mu.unlock();
  // Work after the unlock keeps it from becoming a tail call, which would drop this frame from
  // the stack the unlock records in optimised builds.
  held = false;
}

// The wait happens inside lock(), which puts this function on the stack of the block sample. The
// lock is given back at once.
__attribute__((noinline)) void WaitForHeldLock(cv::profiling::Mutex& mu) {
  mu.lock();
  mu.unlock();
}

}  // namespace

namespace cv::profiling {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::ParseGzippedProfile;
using testing::SamplesIn;
using testing::StringLabels;
using testing::SumOf;
using testing::TypesOf;

class ProfileServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Port "0" lets the system pick a free port, so parallel runs don't collide; Port() tells
    // which one it was.
    auto s = ProfileServer::Start("127.0.0.1", "0");
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    // Ownership passes to the raw static pointer, because the server must outlive this function
    // and serve the whole suite. TearDownTestSuite deletes it.
    server_ = s->release();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  static httplib::Result Get(const std::string& path) {
    httplib::Client client("127.0.0.1", server_->Port());
    // A CPU profile is answered only after its sampling time has passed, so the read time-out must
    // exceed the longest one requested here, 2 seconds.
    client.set_read_timeout(std::chrono::seconds(30));
    return client.Get(path.c_str());
  }

  // Failures are recorded with EXPECT, since ASSERT can't be used in a function that returns a
  // value. Without a response the caller gets an empty profile and carries on.
  static perftools::profiles::Profile GetProfile(const std::string& path) {
    auto res = Get(path);
    EXPECT_TRUE(res) << path;
    if (!res) return {};
    EXPECT_EQ(res->status, 200) << path << ": " << res->body;
    return ParseGzippedProfile(res->body);
  }

  static ProfileServer* server_;
};
ProfileServer* ProfileServerTest::server_ = nullptr;

TEST_F(ProfileServerTest, DeltaAnswersCarryTheirHeaders) {
  for (const std::string name : {"heap", "block", "mutex"}) {
    auto res = Get("/debug/pprof/delta_" + name);
    ASSERT_TRUE(res) << name;
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/octet-stream");
    EXPECT_EQ(res->get_header_value("Content-Disposition"),
              fmt::format("attachment; filename=\"{}.pprof.gz\"", name));
    // gzip magic, then a profile whose string table starts with "".
    ASSERT_GE(res->body.size(), 2u);
    EXPECT_EQ(static_cast<unsigned char>(res->body[0]), 0x1f);
    EXPECT_EQ(static_cast<unsigned char>(res->body[1]), 0x8b);
    const auto profile = ParseGzippedProfile(res->body);
    ASSERT_GT(profile.string_table_size(), 0);
    EXPECT_EQ(profile.string_table(0), "");
  }
}

TEST_F(ProfileServerTest, ProfilesHaveTheStandardTypes) {
  const struct {
    std::string path;
    std::string types;
  } cases[] = {
      {"/debug/pprof/delta_heap",
       "alloc_objects/count,alloc_space/bytes,inuse_objects/count,inuse_space/bytes;space/bytes"},
      {"/debug/pprof/delta_block", "contentions/count,delay/nanoseconds;contentions/count"},
      {"/debug/pprof/delta_mutex", "contentions/count,delay/nanoseconds;contentions/count"},
      {"/debug/pprof/profile?seconds=1", "samples/count,cpu/nanoseconds;cpu/nanoseconds"},
  };
  for (const auto& c : cases) EXPECT_EQ(TypesOf(GetProfile(c.path)), c.types) << c.path;
  // A period of 1 means each contention event counts; the 10000000 ns below are 10 ms between CPU
  // samples, or 100 per CPU second.
  EXPECT_EQ(GetProfile("/debug/pprof/delta_block").period(), 1);
  EXPECT_EQ(GetProfile("/debug/pprof/profile?seconds=1").period(), 10000000);
}

// Sample values 0 to 3 are allocated objects, allocated bytes, live objects and live bytes. The
// first two are deltas since the last fetch, while the last two describe the present state.
TEST_F(ProfileServerTest, SecondDeltaHeapHasNoNewAllocationsButTheLiveOnes) {
  retained.reserve(64);  // the list's own growth is no part of what is counted
  const int64_t old_rate = MemProfileRate();
  SetMemProfileRate(1);  // every allocation, so the counts are exact
  AllocateRetainedBlocks(10, 3000);
  const auto first = GetProfile("/debug/pprof/delta_heap");
  const auto second = GetProfile("/debug/pprof/delta_heap");
  // Restored only after both fetches, because the profile reports the current rate as its period
  // and the check below expects 1.
  SetMemProfileRate(old_rate);

  const auto mine_first = SamplesIn(first, "AllocateRetainedBlocks");
  ASSERT_THAT(mine_first, Not(IsEmpty()));
  EXPECT_EQ(SumOf(mine_first, 0), 10);
  EXPECT_EQ(SumOf(mine_first, 1), 30000);
  EXPECT_EQ(SumOf(mine_first, 2), 10);
  EXPECT_EQ(SumOf(mine_first, 3), 30000);
  // The stack starts at the allocating function, not inside the allocator or the recorder.
  EXPECT_THAT(testing::StackOf(first, *mine_first[0])[0], HasSubstr("AllocateRetainedBlocks"));
  EXPECT_EQ(first.period(), 1);

  // Nothing was allocated here between the fetches, so the deltas drop to 0, yet the sample must
  // stay in the profile because 10 blocks with 30000 bytes are still live.
  const auto mine_second = SamplesIn(second, "AllocateRetainedBlocks");
  ASSERT_THAT(mine_second, Not(IsEmpty()));
  EXPECT_EQ(SumOf(mine_second, 0), 0);
  EXPECT_EQ(SumOf(mine_second, 1), 0);
  EXPECT_EQ(SumOf(mine_second, 2), 10);
  EXPECT_EQ(SumOf(mine_second, 3), 30000);

  for (void* p : retained) {
    // Mirrors the manual RecordAllocation. It comes before the delete, since the address may be
    // handed out again as soon as the block is freed.
    if (!AllocationHooksInstalled()) RecordFree(p);
    ::operator delete(p);
  }
  retained.clear();
  const auto third = GetProfile("/debug/pprof/delta_heap");
  // SumOf gives 0 for an empty list too, so this holds whether the stack is gone or is reported
  // with zero live objects.
  EXPECT_EQ(SumOf(SamplesIn(third, "AllocateRetainedBlocks"), 2), 0) << "freed objects still live";
}

// One contention event shows up twice: the block profile charges the wait to the thread that
// waited, the mutex profile to the one that released the lock.
TEST_F(ProfileServerTest, ContentionOnOurMutexIsChargedToWaiterAndHolder) {
  SetBlockProfileRate(1);
  const int64_t old_fraction = SetMutexProfileFraction(1);
  GetProfile("/debug/pprof/delta_block");  // earlier contention out of the way
  GetProfile("/debug/pprof/delta_mutex");
  {
    // The holder uses both objects by reference, so it is joined before this scope ends.
    Mutex mu;
    std::atomic<bool> held{false};
    std::thread holder([&] { HoldLockAWhile(mu, held); });
    while (!held) std::this_thread::yield();
    WaitForHeldLock(mu);
    holder.join();
  }
  const auto block = GetProfile("/debug/pprof/delta_block");
  const auto mutex = GetProfile("/debug/pprof/delta_mutex");
  const auto block_again = GetProfile("/debug/pprof/delta_block");
  SetBlockProfileRate(0);
  SetMutexProfileFraction(old_fraction);

  const auto waited = SamplesIn(block, "WaitForHeldLock");
  ASSERT_THAT(waited, Not(IsEmpty()));
  EXPECT_EQ(SumOf(waited, 0), 1);
  // The wait can be shorter than the 60 ms sleep if this thread is scheduled late, hence a floor
  // of only 20 ms.
  EXPECT_GE(SumOf(waited, 1), 20'000'000) << "the wait lasted most of the 60 ms hold";
  const auto handed_over = SamplesIn(mutex, "HoldLockAWhile");
  ASSERT_THAT(handed_over, Not(IsEmpty()));
  EXPECT_EQ(SumOf(handed_over, 0), 1);
  EXPECT_GE(SumOf(handed_over, 1), 20'000'000);
  // These samples have no live values to report, so a stack without new events is left out of the
  // next delta.
  EXPECT_THAT(SamplesIn(block_again, "WaitForHeldLock"), IsEmpty());
}

TEST_F(ProfileServerTest, CpuProfileNamesBusyFunctionAndCarriesThreadLabels) {
  std::atomic<bool> stop{false};
  std::thread busy([&] {
    // Set from inside the busy thread, since labels apply to the calling thread and not to the one
    // that requests the profile.
    SetThreadLabels(LabelSet{{"span_name", "busy-root"}, {"span_id", "00f067aa0ba902b7"}});
    while (!stop) SpinOnProfiledCpu(std::chrono::milliseconds(50));
  });
  const auto cpu = GetProfile("/debug/pprof/profile?seconds=1");
  stop = true;
  busy.join();

  const auto spinning = SamplesIn(cpu, "SpinOnProfiledCpu");
  ASSERT_THAT(spinning, Not(IsEmpty()));
  // About 100 per CPU second; the spinning thread had most of one.
  EXPECT_GE(SumOf(spinning, 0), 20);
  // Each sample stands for 10 ms, so 20 samples give 200000000 ns.
  EXPECT_EQ(SumOf(spinning, 1), SumOf(spinning, 0) * 10000000);
  EXPECT_THAT(StringLabels(cpu, *spinning[0]),
              (std::map<std::string, std::string>{{"span_id", "00f067aa0ba902b7"},
                                                  {"span_name", "busy-root"}}));
  EXPECT_GT(cpu.duration_nanos(), 900'000'000);
  ASSERT_GT(cpu.mapping_size(), 0);
  EXPECT_TRUE(cpu.mapping(0).has_functions());
}

TEST_F(ProfileServerTest, OneCpuProfileAtATime) {
  std::thread first([] { GetProfile("/debug/pprof/profile?seconds=2"); });
  // Gives the first request time to start its 2 second profile, so that the second one arrives
  // while it is running.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto second = Get("/debug/pprof/profile?seconds=1");
  // Joined before the ASSERT, because returning with a joinable std::thread would terminate the
  // process.
  first.join();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 500);
  EXPECT_EQ(second->body, "Could not enable CPU profiling: cpu profiling already in use");
}

TEST_F(ProfileServerTest, TextEndpoints) {
  auto index = Get("/debug/pprof/");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->status, 200);
  for (const char* name :
       {"cmdline", "profile", "symbol", "trace", "delta_heap", "delta_block", "delta_mutex"}) {
    EXPECT_THAT(index->body, HasSubstr(fmt::format("href=\"{}\"", name)));
  }

  auto cmdline = Get("/debug/pprof/cmdline");
  ASSERT_TRUE(cmdline);
  EXPECT_THAT(cmdline->body, HasSubstr("profiling_server_test"));
  EXPECT_NE(cmdline->body.back(), '\0');

  auto trace = Get("/debug/pprof/trace?seconds=1");
  ASSERT_TRUE(trace);
  // The index lists the trace endpoint, so it answers 501 for a missing feature, while an unknown
  // profile name gets 404.
  EXPECT_EQ(trace->status, 501);
  EXPECT_THAT(trace->body, HasSubstr("no execution tracer"));

  auto unknown = Get("/debug/pprof/goroutine");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404);
}

TEST_F(ProfileServerTest, SymbolLooksUpAddresses) {
  const auto address = reinterpret_cast<uintptr_t>(&SpinOnProfiledCpu);
  auto offered = Get("/debug/pprof/symbol");
  ASSERT_TRUE(offered);
  EXPECT_EQ(offered->body, "num_symbols: 1\n");

  // An address inside the function, one that names nothing, and one that is not a number.
  auto found = Get(fmt::format("/debug/pprof/symbol?{:#x}+0x10+zz", address + 4));
  ASSERT_TRUE(found);
  // Only the first of the three addresses yields a line; the other two are skipped without an
  // error. The line repeats the address asked for, here 4 bytes into the function, not the
  // function's start.
  EXPECT_EQ(found->body, fmt::format("{:#x} (anonymous namespace)::SpinOnProfiledCpu("
                                     "std::chrono::duration<long, std::ratio<1l, 1000l> >)\n",
                                     address + 4));

  httplib::Client client("127.0.0.1", server_->Port());
  auto posted = client.Post("/debug/pprof/symbol", fmt::format("{:#x}", address), "text/plain");
  ASSERT_TRUE(posted);
  EXPECT_THAT(posted->body, HasSubstr("SpinOnProfiledCpu"));
}

TEST(ProfileServerStart, RefusesPortsThatAreNotPorts) {
  // One is not a number, one lies above the highest port 65535, and one is negative.
  for (const char* port : {"abc", "70000", "-1"}) {
    auto s = ProfileServer::Start("127.0.0.1", port);
    ASSERT_FALSE(s.has_value()) << port;
    EXPECT_THAT(s.error().Text(),
                HasSubstr(fmt::format("listen tcp 127.0.0.1:{}: invalid port", port)));
  }
  auto first = ProfileServer::Start("127.0.0.1", "0");
  ASSERT_TRUE(first.has_value());
  // The first server is still alive and holds its port, so this start passes the port check and
  // fails at bind.
  auto taken = ProfileServer::Start("127.0.0.1", std::to_string((*first)->Port()));
  ASSERT_FALSE(taken.has_value());
  EXPECT_THAT(taken.error().Text(), HasSubstr("bind"));
}

}  // namespace
}  // namespace cv::profiling
