// The served profiles read by a pprof reader that nobody here wrote (npm pprof-format).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "profiling/contention.h"
#include "profiling/cpu_profiler.h"
#include "profiling/heap_profiler.h"
#include "profiling/labels.h"
#include "profiling/profile_builder.h"
#include "profiling/server.h"

namespace {

std::vector<void*> kept;

// Without allocation hooks the blocks are recorded by hand, and the test's clean-up then records
// the frees by hand too. The two conditions must stay the same, or frees would be missed or
// counted twice.
__attribute__((noinline)) void AllocateForReader() {
  for (int i = 0; i < 4; ++i) {
    void* p = ::operator new(2048);
    if (!cv::profiling::AllocationHooksInstalled()) cv::profiling::RecordAllocation(p, 2048);
    kept.push_back(p);
  }
}

__attribute__((noinline)) double SpinForReader(std::atomic<bool>& stop) {
  volatile double x = 1;
  while (!stop) {
    for (int i = 0; i < 1000; ++i) x = x * 1.0000001 + 0.5;
  }
  return x;
}

// A function of its own, so that the contention has a frame the reader can look for by name.
__attribute__((noinline)) void WaitForReaderLock(cv::profiling::Mutex& mu) {
  mu.lock();
  mu.unlock();
}

}  // namespace

namespace cv::profiling {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

std::string nodeModules() {
  if (const char* dir = std::getenv("CV_TEST_NODE_MODULES")) return dir;
  return CV_NODE_MODULES_DIR;
}

std::vector<std::string> readWithPprofFormat(
    const std::vector<std::pair<std::string, std::string>>& files) {
  std::string cmd = fmt::format("NODE_PATH='{}' node '{}'", nodeModules(), CV_READ_PPROF_SCRIPT);
  for (const auto& [file, function] : files) cmd += fmt::format(" '{}' '{}'", file, function);
  FILE* out = popen(cmd.c_str(), "r");
  std::vector<std::string> lines;
  char buf[4096];
  // Expects one line per profile. A line longer than the buffer would arrive in pieces and upset
  // the count, and a failed popen skips the loop and is reported through status -1.
  while (out != nullptr && fgets(buf, sizeof buf, out) != nullptr) {
    std::string line(buf);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    lines.push_back(line);
  }
  const int status = out != nullptr ? pclose(out) : -1;
  EXPECT_EQ(status, 0) << "node failed: " << ::testing::PrintToString(lines);
  return lines;
}

TEST(PprofFormatReader, ReadsEveryServedProfile) {
  if (!std::filesystem::exists(nodeModules() + "/pprof-format")) {
    GTEST_SKIP() << "npm package pprof-format is not installed in " << nodeModules();
  }
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / fmt::format("cv-pprof-{}", getpid());
  std::filesystem::create_directories(dir);
  const auto write = [&dir](const std::string& name, const std::string& gz) {
    const std::string path = (dir / name).string();
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // node opens it.
    std::ofstream(path, std::ios::binary) << gz;
    return path;
  };

  // Room for the four pointers in advance, so that growing the vector doesn't add allocations of
  // its own under AllocateForReader.
  kept.reserve(16);
  const int64_t old_rate = MemProfileRate();
  // Rate 1 records each allocation; at a coarser rate four blocks of 2048 bytes could be missed.
  // It must be set before they are made, and it is the period=1 expected of the heap profile.
  SetMemProfileRate(1);
  AllocateForReader();
  DeltaProfiles deltas;
  const std::string heap = write("heap.pb.gz", deltas.Heap());
  SetMemProfileRate(old_rate);

  SetBlockProfileRate(1);
  {
    Mutex mu;
    mu.lock();
    std::thread waiter([&mu] { WaitForReaderLock(mu); });
    // Gives the waiter time to reach the held lock, since only a lock that has to wait counts as
    // contention. The waiter is joined before mu goes out of scope.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    mu.unlock();
    waiter.join();
  }
  const std::string block = write("block.pb.gz", deltas.Block());
  SetBlockProfileRate(0);

  std::atomic<bool> stop{false};
  std::thread spinner([&stop] {
    // Set on the spinning thread itself, because labels belong to the thread that sets them.
    SetThreadLabels(LabelSet{{"span_name", "reader"}});
    SpinForReader(stop);
  });
  auto cpu_profile = ProfileCpu(Context::Background(), std::chrono::milliseconds(500));
  stop = true;
  spinner.join();
  ASSERT_TRUE(cpu_profile.has_value()) << cpu_profile.error().Text();
  const std::string cpu = write("cpu.pb.gz", SerializeGzipped(*cpu_profile));

  const std::vector<std::string> lines = readWithPprofFormat(
      {{heap, "AllocateForReader"}, {block, "WaitForReaderLock"}, {cpu, "SpinForReader"}});
  EXPECT_THAT(lines,
              ElementsAre(StartsWith("alloc_objects/count,alloc_space/bytes,inuse_objects/count,"
                                     "inuse_space/bytes;space/bytes"),
                          StartsWith("contentions/count,delay/nanoseconds;contentions/count"),
                          StartsWith("samples/count,cpu/nanoseconds;cpu/nanoseconds")));
  // The check above doesn't stop the test, so the size is asserted before the lines are indexed.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[0], ::testing::HasSubstr("period=1 function=yes"));
  EXPECT_THAT(lines[1], ::testing::HasSubstr("period=1 function=yes"));
  // The period is in nanoseconds: 10,000,000 is 10 ms, or 100 samples per second of CPU time.
  EXPECT_THAT(lines[2],
              ::testing::HasSubstr("period=10000000 function=yes labels=span_name=reader"));

  for (void* p : kept) {
    if (!AllocationHooksInstalled()) RecordFree(p);
    ::operator delete(p);
  }
  kept.clear();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace cv::profiling
