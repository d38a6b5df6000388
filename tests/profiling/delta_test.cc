#include "profiling/delta.h"

#include <tuple>
#include <vector>

#include <gtest/gtest.h>

namespace cv::profiling {
namespace {

using HeapValues = std::tuple<int64_t, int64_t, int64_t, int64_t>;

std::vector<HeapValues> valuesOf(const std::vector<HeapSample>& samples) {
  std::vector<HeapValues> out;
  for (const HeapSample& s : samples)
    out.emplace_back(s.alloc_objects, s.alloc_space, s.inuse_objects, s.inuse_space);
  return out;
}

const Stack kA = {0x1000, 0x2000};
const Stack kB = {0x3000};

// Each step gives cumulative records; the samples are what changed since the step before.
TEST(DeltaHeap, ReportsAllocationsSinceLastRequestAndWhatIsLive) {
  DeltaHeapProfiler delta;
  const struct {
    std::vector<MemRecord> records;
    std::vector<HeapValues> want;
  } steps[] = {
      {{{kA, 100, 10, 4}}, {{10, 1000, 6, 600}}},
      // Nothing allocated since: no allocations, the live objects still shown.
      {{{kA, 100, 10, 4}}, {{0, 0, 6, 600}}},
      {{{kA, 100, 15, 15}}, {{5, 500, 0, 0}}},
      // Nothing new and nothing live: no sample at all.
      {{{kA, 100, 15, 15}}, {}},
      // The same stack with another size is another key.
      {{{kA, 100, 15, 15}, {kA, 8, 2, 0}}, {{2, 16, 2, 16}}},
  };
  int step = 0;
  for (const auto& s : steps) {
    EXPECT_EQ(valuesOf(delta.Next(s.records, 1)), s.want) << "step " << step;
    ++step;
  }
}

TEST(DeltaHeap, RecordsOfOneKeyAreSummedIntoOneSample) {
  DeltaHeapProfiler delta;
  const std::vector<MemRecord> records = {{kB, 32, 3, 0}, {kB, 32, 2, 1}};
  const std::vector<HeapSample> samples = delta.Next(records, 1);
  EXPECT_EQ(valuesOf(samples), (std::vector<HeapValues>{{5, 160, 4, 128}}));
  ASSERT_EQ(samples.size(), 1u);
  EXPECT_EQ(*samples[0].stack, kB);
  EXPECT_EQ(samples[0].object_size, 32);
}

TEST(DeltaHeap, ScalesSampledPairs) {
  const struct {
    int64_t count, size, rate;
    std::pair<int64_t, int64_t> want;
  } cases[] = {
      {0, 100, 512, {0, 0}},
      {5, 0, 512, {0, 0}},
      {3, 300, 1, {3, 300}},
      {3, 300, 0, {3, 300}},
      // Average 512 bytes at rate 1024: each sample stands for 1 / (1 - e^-0.5) = 2.5415 objects.
      {1, 512, 1024, {2, 1301}},
      {10, 5120, 1024, {25, 13012}},
      // Objects much larger than the rate are always sampled.
      {2, 2 << 20, 1024, {2, 2 << 20}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ScaleHeapSample(c.count, c.size, c.rate), c.want)
        << c.count << " " << c.size << " " << c.rate;
  }
  DeltaHeapProfiler delta;
  const std::vector<MemRecord> records = {{kA, 512, 1, 0}};
  EXPECT_EQ(valuesOf(delta.Next(records, 1024)), (std::vector<HeapValues>{{2, 1301, 2, 1301}}));
}

TEST(DeltaContention, ReportsContentionSinceLastRequest) {
  DeltaContentionProfiler delta;
  using Values = std::vector<std::pair<int64_t, int64_t>>;
  const auto next = [&delta](std::vector<ContentionRecord> records) {
    Values out;
    for (const ContentionSample& s : delta.Next(records, 2.0))
      out.emplace_back(s.contentions, s.delay_nanos);
    return out;
  };
  // Cycles at two per nanosecond; the biggest delay first.
  EXPECT_EQ(next({{kA, 2, 1000}, {kB, 1, 4000}}), (Values{{1, 2000}, {2, 500}}));
  EXPECT_EQ(next({{kA, 2, 1000}, {kB, 1, 4000}}), Values{});
  EXPECT_EQ(next({{kA, 5, 1600}, {kB, 1, 4000}}), (Values{{3, 300}}));
  // Fewer than before (the records were reset): nothing is written, and the new values become
  // the base for the next request.
  EXPECT_EQ(next({{kA, 1, 200}}), Values{});
  EXPECT_EQ(next({{kA, 2, 400}}), (Values{{1, 100}}));
}

}  // namespace
}  // namespace cv::profiling
