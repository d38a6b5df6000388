// The live values of one labelled series: counter, gauge and histogram. Every operation is safe
// from any number of threads. Counters and histograms spread their updates over cache-line cells
// picked by the updating thread, so that many threads updating one series do not fight over one
// cache line; reading sums the cells. Nothing here takes a lock.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace cv::metrics {

namespace detail {

// A power of two, so the cell of a thread is a mask away. 16 covers the cores of our machines;
// more threads share cells, which stays correct and only costs some contention.
inline constexpr std::size_t kCells = 16;
inline constexpr std::size_t kCacheLine = 64;

// The cell of the calling thread: threads are dealt cells round robin on their first update.
std::size_t ThreadCell();

// Adds to an atomic double. std::atomic<double>::fetch_add compiles to the same loop on GCC 12.
inline void AtomicAdd(std::atomic<double>& target, double v) {
  double old = target.load(std::memory_order_relaxed);
  while (!target.compare_exchange_weak(old, old + v, std::memory_order_relaxed)) {
  }
}

}  // namespace detail

// A monotonically increasing float64, as Prometheus counters are.
class Counter {
 public:
  Counter() = default;
  Counter(const Counter&) = delete;
  Counter& operator=(const Counter&) = delete;

  void Inc() { cells_[detail::ThreadCell()].whole.fetch_add(1, std::memory_order_relaxed); }
  // Throws ProgrammingError for a negative or NaN amount: a counter never goes down.
  void Add(double v);
  double Value() const;

 private:
  // Whole amounts stay exact in an integer; only fractions pay for the compare-and-swap loop.
  struct alignas(detail::kCacheLine) Cell {
    std::atomic<std::uint64_t> whole{0};
    std::atomic<double> fraction{0};
  };
  std::array<Cell, detail::kCells> cells_;
};

// A value that goes up and down. Gauges are set far less often than counters are bumped, so one
// atomic suffices.
class Gauge {
 public:
  Gauge() = default;
  Gauge(const Gauge&) = delete;
  Gauge& operator=(const Gauge&) = delete;

  void Set(double v) { value_.store(v, std::memory_order_relaxed); }
  void Inc() { Add(1); }
  void Dec() { Add(-1); }
  void Add(double v) { detail::AtomicAdd(value_, v); }
  void Sub(double v) { Add(-v); }
  double Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0};
};

// A snapshot of a histogram: cumulative counts per finite upper bound, in bound order.
struct HistogramSnapshot {
  std::vector<std::uint64_t> cumulative;  // one per bound; the +Inf bucket is `count`
  std::uint64_t count = 0;
  double sum = 0;
};

// Classic Prometheus histogram with fixed upper bounds (a value lands in the first bucket whose
// bound is >= the value; NaN and values above the last bound land in +Inf only).
class Histogram {
 public:
  // `bounds` must be sorted ascending and finite; the vector helpers check that.
  explicit Histogram(std::shared_ptr<const std::vector<double>> bounds);
  Histogram(const Histogram&) = delete;
  Histogram& operator=(const Histogram&) = delete;

  void Observe(double v);
  // The count is the total over all buckets read in the same pass, so the +Inf bucket always
  // equals the count even while other threads observe; the sum may lag by in-flight updates.
  HistogramSnapshot Snapshot() const;
  std::span<const double> Bounds() const { return *bounds_; }

 private:
  struct alignas(detail::kCacheLine) Line {
    std::atomic<std::uint64_t> slot[detail::kCacheLine / sizeof(std::uint64_t)];
  };
  struct alignas(detail::kCacheLine) SumCell {
    std::atomic<double> sum{0};
  };
  static constexpr std::size_t kSlotsPerLine = detail::kCacheLine / sizeof(std::uint64_t);

  std::atomic<std::uint64_t>& slot(std::size_t cell, std::size_t bucket) const {
    return lines_[cell * lines_per_cell_ + bucket / kSlotsPerLine].slot[bucket % kSlotsPerLine];
  }

  std::shared_ptr<const std::vector<double>> bounds_;
  std::size_t lines_per_cell_;     // each cell's non-cumulative counts, +Inf last
  std::unique_ptr<Line[]> lines_;  // kCells * lines_per_cell_
  std::array<SumCell, detail::kCells> sums_;
};

}  // namespace cv::metrics
