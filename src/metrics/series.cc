/*
 * Implements the updates and reads of counters and histograms over per-thread cells. A writer
 * touches only the cell ThreadCell() gives it, using relaxed atomics, and a reader adds up all
 * cells. A read is therefore not a picture of a single instant while other threads write.
 */
#include "metrics/series.h"

#include <algorithm>
#include <cmath>

#include "core/error.h"

namespace cv::metrics {

namespace detail {

std::size_t ThreadCell() {
  static std::atomic<std::size_t> next{0};
  // The mask wraps the running number: with 16 cells, the 17th thread draws 16 and gets cell 0
  // again.
  thread_local const std::size_t cell = next.fetch_add(1, std::memory_order_relaxed) & (kCells - 1);
  return cell;
}

}  // namespace detail

void Counter::Add(double v) {
  // Written as a negation so that NaN, which fails every comparison, is refused as well.
  if (!(v >= 0)) throw ProgrammingError("counter cannot decrease in value");
  Cell& cell = cells_[detail::ThreadCell()];
  // Exact whole amounts below 2^64 go to the integer; 1.5 or 1e30 go through the double.
  if (v < 18446744073709551616.0) {
    // The bound above keeps this cast defined. 3.0 survives the round trip and is added as an
    // integer; 1.5 becomes 1, differs, and goes to the fraction.
    const auto whole = static_cast<std::uint64_t>(v);
    if (static_cast<double>(whole) == v) {
      cell.whole.fetch_add(whole, std::memory_order_relaxed);
      return;
    }
  }
  detail::AtomicAdd(cell.fraction, v);
}

double Counter::Value() const {
  std::uint64_t whole = 0;
  double fraction = 0;
  for (const Cell& cell : cells_) {
    whole += cell.whole.load(std::memory_order_relaxed);
    fraction += cell.fraction.load(std::memory_order_relaxed);
  }
  return static_cast<double>(whole) + fraction;
}

// Rounds the slots up to full cache lines, so no two cells share one: 14 bounds need 15 slots with
// +Inf, hence 2 lines of 8. The trailing () starts all counts at zero.
Histogram::Histogram(std::shared_ptr<const std::vector<double>> bounds)
    : bounds_(std::move(bounds)),
      lines_per_cell_((bounds_->size() + 1 + kSlotsPerLine - 1) / kSlotsPerLine),
      lines_(new Line[detail::kCells * lines_per_cell_]()) {}

void Histogram::Observe(double v) {
  const std::vector<double>& bounds = *bounds_;
  // lower_bound: the first bound >= v, so a value equal to a bound counts in that bucket; NaN
  // compares false everywhere and lands past the end, in +Inf.
  const std::size_t bucket =
      std::isnan(v) ? bounds.size()
                    : static_cast<std::size_t>(std::lower_bound(bounds.begin(), bounds.end(), v) -
                                               bounds.begin());
  const std::size_t cell = detail::ThreadCell();
  slot(cell, bucket).fetch_add(1, std::memory_order_relaxed);
  // Observing NaN turns this cell's sum, and with it the total, into NaN for good; the counts stay
  // usable.
  detail::AtomicAdd(sums_[cell].sum, v);
}

HistogramSnapshot Histogram::Snapshot() const {
  const std::size_t buckets = bounds_->size() + 1;
  std::vector<std::uint64_t> per_bucket(buckets, 0);
  double sum = 0;
  for (std::size_t cell = 0; cell < detail::kCells; ++cell) {
    for (std::size_t b = 0; b < buckets; ++b) {
      per_bucket[b] += slot(cell, b).load(std::memory_order_relaxed);
    }
    sum += sums_[cell].sum.load(std::memory_order_relaxed);
  }
  HistogramSnapshot snap;
  snap.cumulative.reserve(buckets - 1);
  std::uint64_t running = 0;
  // Stops before the +Inf slot, which goes into the count only. Slots of 3, 2 and 1 give
  // cumulative 3 and 5 and a count of 6.
  for (std::size_t b = 0; b + 1 < buckets; ++b) {
    running += per_bucket[b];
    snap.cumulative.push_back(running);
  }
  snap.count = running + per_bucket.back();
  snap.sum = sum;
  return snap;
}

}  // namespace cv::metrics
