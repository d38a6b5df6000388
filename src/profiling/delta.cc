/*
 * Turns cumulative records into what changed since the previous call. Both Next methods make two
 * passes under their lock: the first sums records of equal key into one entry, the second compares
 * each sum with the total remembered from last time and then zeroes it. Samples point into the
 * caller's records, which must outlive them.
 */
#include "profiling/delta.h"

#include <algorithm>
#include <cmath>

namespace cv::profiling {

std::pair<int64_t, int64_t> ScaleHeapSample(int64_t count, int64_t size, int64_t rate) {
  if (count == 0 || size == 0) return {0, 0};
  // At a rate of 1 or less nothing was skipped, so nothing is scaled up.
  if (rate <= 1) return {count, size};
  const double avg = static_cast<double>(size) / static_cast<double>(count);
  // Two objects of 512 bytes at rate 512 give a scale of about 1.58, so (2, 1024) becomes (3,
  // 1619).
  const double scale = 1 / (1 - std::exp(-avg / static_cast<double>(rate)));
  return {static_cast<int64_t>(static_cast<double>(count) * scale),
          static_cast<int64_t>(static_cast<double>(size) * scale)};
}

std::vector<HeapSample> DeltaHeapProfiler::Next(std::span<const MemRecord> records, int64_t rate) {
  std::lock_guard lock(mu_);
  // Pointers stay valid while entries are added because std::map never moves its nodes.
  std::vector<Entry*> of_record;
  of_record.reserve(records.size());
  for (const MemRecord& r : records) {
    Entry& e = entries_[{r.stack, r.object_size}];
    e.acc_alloc += r.alloc_objects;
    e.acc_inuse += r.alloc_objects - r.free_objects;
    of_record.push_back(&e);
  }
  std::vector<HeapSample> out;
  for (size_t i = 0; i < records.size(); ++i) {
    Entry& e = *of_record[i];
    // A later record of the same key finds the accumulator already spent.
    if (e.acc_alloc == 0 && e.acc_inuse == 0) continue;
    // Only allocations are differenced; in-use is reported as it stands now. The first call
    // reports everything so far.
    const int64_t delta = e.acc_alloc - e.prev_alloc;
    if (delta >= 0) {
      e.prev_alloc = e.acc_alloc;
      const int64_t size = records[i].object_size;
      const auto [alloc_objects, alloc_space] = ScaleHeapSample(delta, delta * size, rate);
      const auto [inuse_objects, inuse_space] =
          ScaleHeapSample(e.acc_inuse, e.acc_inuse * size, rate);
      if (alloc_objects != 0 || alloc_space != 0 || inuse_objects != 0 || inuse_space != 0) {
        out.push_back(
            {&records[i].stack, size, alloc_objects, alloc_space, inuse_objects, inuse_space});
      }
    }
    e.acc_alloc = 0;
    e.acc_inuse = 0;
  }
  return out;
}

std::vector<ContentionSample> DeltaContentionProfiler::Next(std::span<ContentionRecord> records,
                                                            double cycles_per_nano) {
  // Reorders the caller's records, so it must come before any pointer to them is taken.
  std::stable_sort(records.begin(), records.end(),
                   [](const auto& a, const auto& b) { return a.cycles > b.cycles; });
  std::lock_guard lock(mu_);
  std::vector<Entry*> of_record;
  of_record.reserve(records.size());
  for (const ContentionRecord& r : records) {
    Entry& e = entries_[r.stack];
    e.acc_count += r.count;
    e.acc_cycles += r.cycles;
    of_record.push_back(&e);
  }
  std::vector<ContentionSample> out;
  for (size_t i = 0; i < records.size(); ++i) {
    Entry& e = *of_record[i];
    if (e.acc_count == 0 && e.acc_cycles == 0) continue;
    const int64_t count = e.acc_count;
    // Convert the total, not the difference, so rounding does not add up. At 3 cycles per
    // nanosecond, totals of 10, 20 and 30 give 3, 6 and 10.
    const auto nanos = static_cast<int64_t>(static_cast<double>(e.acc_cycles) / cycles_per_nano);
    e.acc_count = 0;
    e.acc_cycles = 0;
    const int64_t d_count = count - e.prev_count;
    const int64_t d_nanos = nanos - e.prev_nanos;
    e.prev_count = count;
    e.prev_nanos = nanos;
    if (d_count >= 0 && d_nanos >= 0 && (d_count != 0 || d_nanos != 0)) {
      out.push_back({&records[i].stack, d_count, d_nanos});
    }
  }
  return out;
}

}  // namespace cv::profiling
