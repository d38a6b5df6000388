// Update throughput of one counter series and one histogram series hammered by 16 threads, beside
// what a single shared atomic and a mutex-guarded counter give on the same machine in the same run.
// Prints updates per second per thread (median over the threads) and checks that no update was
// lost. Figures depend on the machine; the ratios to the baselines are the point.
#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "metrics/registry.h"
#include "metrics/vec.h"

namespace {

using Clock = std::chrono::steady_clock;
// Besides the thread count this sizes the barrier and scales each lost-update check: 16 threads at
// 4,000,000 operations must leave 64,000,000.
constexpr int kThreads = 16;

struct Figure {
  std::string name;
  double per_thread_median = 0;  // updates per second
  double total = 0;              // updates per second, all threads
};

// Runs `work(thread_index, ops)` on kThreads threads released together.
template <class Work>
Figure run(const std::string& name, std::int64_t ops, Work work) {
  // The barrier expects every worker, so none enters its timed section until the last one has been
  // created. Without it, the first threads would run part of their loop uncontended and report
  // rates that are too high.
  std::barrier start(kThreads);
  // Sized up front so that each worker writes only its own slot and needs no lock; the joins make
  // the slots visible here.
  std::vector<double> rates(kThreads);
  std::vector<std::thread> threads;
  // Taken before the threads exist, so the total also pays for creating and joining them, while
  // the per-thread rates time only the work.
  const auto wall_start = Clock::now();
  for (int t = 0; t < kThreads; ++t) {
    // The index is captured by value because the loop variable moves on while threads start. The
    // other captures may be references since every thread is joined before this function returns.
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      const auto begin = Clock::now();
      work(t, ops);
      rates[t] =
          static_cast<double>(ops) / std::chrono::duration<double>(Clock::now() - begin).count();
    });
  }
  for (auto& th : threads) th.join();
  const double wall = std::chrono::duration<double>(Clock::now() - wall_start).count();
  std::sort(rates.begin(), rates.end());
  // With 16 sorted rates, index 8 is the upper of the two middle values, not their mean. For the
  // total, 4,000,000 operations on 16 threads in 2 s of wall time give 32 million per second.
  return {name, rates[kThreads / 2], static_cast<double>(ops) * kThreads / wall};
}

// A failure ends the process with status 1 before the figures are printed, since printing waits
// until every variant has run.
void check(bool ok, const std::string& what) {
  if (ok) return;
  fmt::print(stderr, "bench_metrics: lost updates in {}\n", what);
  std::exit(1);
}

}  // namespace

int main() {
  using namespace cv::metrics;
  Registry registry;
  auto counters = std::make_shared<CounterVec>(Opts{"bench", "", "requests_total", "h"},
                                               std::vector<std::string>{"endpoint", "status"});
  auto hist =
      std::make_shared<HistogramVec>(HistogramOpts{Opts{"bench", "", "duration_seconds", "h"}, {}},
                                     std::vector<std::string>{"endpoint"});
  registry.Register(counters);
  registry.Register(hist);
  // The label lookup happens once here, outside the timed loops, so the kept-handle variants pay
  // for the update alone.
  Counter& handle = counters->WithLabelValues({"queryData", "ok"});
  Histogram& observed = hist->WithLabelValues({"queryData"});

  constexpr std::int64_t kOps = 4'000'000;
  constexpr std::int64_t kLookupOps = 1'000'000;
  std::vector<Figure> figures;

  figures.push_back(run("counter Inc, kept handle", kOps, [&](int, std::int64_t n) {
    for (std::int64_t i = 0; i < n; ++i) handle.Inc();
  }));
  // Exact equality works on doubles here: whole numbers up to 2^53 are represented exactly, and
  // 64,000,000 is far below that.
  check(handle.Value() == double(kOps) * kThreads, "counter");

  // A different endpoint label gives this variant its own series, so its check starts from zero
  // and not from the previous run's 64,000,000.
  Counter& looked_up = counters->WithLabelValues({"callResource", "ok"});
  figures.push_back(
      run("counter Inc, WithLabelValues each time", kLookupOps, [&](int, std::int64_t n) {
        for (std::int64_t i = 0; i < n; ++i)
          counters->WithLabelValues({"callResource", "ok"}).Inc();
      }));
  check(looked_up.Value() == double(kLookupOps) * kThreads, "looked-up counter");

  figures.push_back(run("histogram Observe, kept handle", kOps, [&](int t, std::int64_t n) {
    // Each thread observes one fixed value, from 0.001 for thread 0 to 0.016 for thread 15.
    const double v = 0.001 * (t + 1);
    for (std::int64_t i = 0; i < n; ++i) observed.Observe(v);
  }));
  check(observed.Snapshot().count == std::uint64_t(kOps) * kThreads, "histogram");

  // Baselines: what the update path would cost with one shared cache line, or with a lock.
  alignas(64) std::atomic<std::uint64_t> shared{0};
  // Relaxed order is enough because only the sum matters, and the joins in run() put every
  // addition before the final load.
  figures.push_back(run("baseline: one shared atomic fetch_add", kOps, [&](int, std::int64_t n) {
    for (std::int64_t i = 0; i < n; ++i) shared.fetch_add(1, std::memory_order_relaxed);
  }));
  std::mutex mu;
  std::uint64_t guarded = 0;
  figures.push_back(
      run("baseline: one mutex-guarded counter", kLookupOps, [&](int, std::int64_t n) {
        for (std::int64_t i = 0; i < n; ++i) {
          std::lock_guard lock(mu);
          ++guarded;
        }
      }));
  check(shared.load() == std::uint64_t(kOps) * kThreads &&
            guarded == std::uint64_t(kLookupOps) * kThreads,
        "baselines");

  fmt::print("threads: {} (hardware threads: {})\n", kThreads, std::thread::hardware_concurrency());
  for (const Figure& f : figures) {
    fmt::print("{}: {:.1f} M updates/s per thread (median), {:.1f} M updates/s in total\n", f.name,
               f.per_thread_median / 1e6, f.total / 1e6);
  }
  // The indices follow the order of the push_back calls: 0 is the kept counter handle, 2 the
  // histogram and 3 the shared atomic. A variant inserted before them shifts these ratios.
  fmt::print("kept-handle counter vs one shared atomic: {:.1f}x per thread\n",
             figures[0].per_thread_median / figures[3].per_thread_median);
  fmt::print("kept-handle histogram vs one shared atomic: {:.1f}x per thread\n",
             figures[2].per_thread_median / figures[3].per_thread_median);

  if (const char* dir = std::getenv("CV_BENCH_OUT")) {
    std::ofstream out(std::string(dir) + "/bench_metrics.json");
    out << "{\"threads\":" << kThreads << ",\"figures\":[";
    for (std::size_t i = 0; i < figures.size(); ++i) {
      // Names are written without JSON escaping, so a figure's name must hold no quotes or
      // backslashes.
      out << (i ? "," : "") << "{\"name\":\"" << figures[i].name
          << "\",\"per_thread_median_per_s\":" << figures[i].per_thread_median
          << ",\"total_per_s\":" << figures[i].total << "}";
    }
    out << "]}\n";
  }
  return 0;
}
