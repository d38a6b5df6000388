// Encodes a Graphite-shaped frame of 1,000,000 rows (time, nullable float64 with 1% nulls) to
// Arrow and to frame JSON (into reused and fresh buffers), and memcpy's the same column bytes in
// the same run as the ceiling.
// Prints the best of several runs of each; writes bench_frames.json into $CV_BENCH_OUT if set.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "data/arrow.h"
#include "data/frame_json.h"

using namespace cv::data;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kRows = 1'000'000;
constexpr int kRuns = 15;

Frame makeFrame() {
  Frame f;
  f.ref_id = "A";
  f.meta = FrameMeta{.type = "timeseries-multi"};
  Field time("time", std::nullopt, std::make_unique<Column<Time>>());
  Field value("value", Labels{}, std::make_unique<NullableColumn<double>>());
  value.config = FieldConfig{.display_name_from_ds = "servers.web01.cpu.load"};
  auto& times = time.Values<Time>();
  auto& values = value.NullableValues<double>();
  times.Reserve(kRows);
  values.Reserve(kRows);
  uint64_t seed = 88172645463325252ULL;
  const Time start{std::chrono::seconds(1'700'000'000)};
  for (size_t i = 0; i < kRows; ++i) {
    times.Append(start + std::chrono::seconds(10 * i));
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    // Metric-like values: up to six significant digits, three after the point.
    if (i % 100 == 37) {
      values.AppendNull();
    } else {
      values.Append(double(seed % 1'000'000) / 1000.0);
    }
  }
  f.fields.push_back(std::move(time));
  f.fields.push_back(std::move(value));
  return f;
}

template <class F>
double bestSeconds(F&& f) {
  std::vector<double> runs;
  for (int i = 0; i < kRuns; ++i) {
    const auto t0 = Clock::now();
    f();
    runs.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return *std::min_element(runs.begin(), runs.end());
}

}  // namespace

int main() {
  const Frame frame = makeFrame();
  const auto& times = frame.fields[0].Values<Time>();
  const auto& values = frame.fields[1].NullableValues<double>();
  const size_t column_bytes = times.Values().size_bytes() + values.Values().size_bytes() +
                              values.Validity().size_bytes();

  // Same column bytes into a buffer that is reused, as the Arrow writer's output is below.
  std::string copy(column_bytes, '\0');
  const double t_memcpy = bestSeconds([&] {
    char* p = copy.data();
    std::memcpy(p, times.Values().data(), times.Values().size_bytes());
    p += times.Values().size_bytes();
    std::memcpy(p, values.Values().data(), values.Values().size_bytes());
    p += values.Values().size_bytes();
    std::memcpy(p, values.Validity().data(), values.Validity().size_bytes());
    asm volatile("" : : "r"(copy.data()) : "memory");
  });

  std::string arrow;
  const double t_arrow = bestSeconds([&] {
    arrow.clear();
    if (!WriteArrowFile(frame, arrow)) std::abort();
  });
  size_t fresh_size = 0;
  const double t_arrow_fresh = bestSeconds([&] {
    auto bytes = MarshalArrow(frame);
    if (!bytes) std::abort();
    fresh_size = bytes->size();
  });

  std::string json;
  const double t_json = bestSeconds([&] {
    json.clear();
    if (!AppendFrameJSON(json, frame)) std::abort();
  });
  // As the data service encodes: each frame into a string of its own.
  size_t json_fresh_size = 0;
  const double t_json_fresh = bestSeconds([&] {
    auto bytes = MarshalJSON(frame);
    if (!bytes) std::abort();
    json_fresh_size = bytes->size();
  });

  const double values_count = 2.0 * kRows;
  const double gb = 1e9;
  std::printf("rows: %zu (time + nullable float64, %zu nulls)\n", kRows, values.NullCount());
  std::printf("memcpy of the column bytes: %.3f ms, %.2f GB/s (%zu bytes)\n", t_memcpy * 1e3,
              column_bytes / t_memcpy / gb, column_bytes);
  std::printf("arrow encode (reused buffer): %.3f ms, %.1f M rows/s, %.2f GB/s (%zu bytes)\n",
              t_arrow * 1e3, kRows / t_arrow / 1e6, arrow.size() / t_arrow / gb, arrow.size());
  std::printf("arrow encode (fresh buffer): %.3f ms, %.1f M rows/s, %.2f GB/s\n", t_arrow_fresh * 1e3,
              kRows / t_arrow_fresh / 1e6, fresh_size / t_arrow_fresh / gb);
  std::printf("arrow speed / memcpy speed (reused buffer): %.2f\n", t_memcpy / t_arrow);
  std::printf("arrow speed / memcpy speed (fresh buffer): %.2f\n", t_memcpy / t_arrow_fresh);
  std::printf("json encode: %.3f ms, %.1f M rows/s, %.1f M values/s, %.2f GB/s (%zu bytes)\n",
              t_json * 1e3, kRows / t_json / 1e6, values_count / t_json / 1e6,
              json.size() / t_json / gb, json.size());
  std::printf("json encode (fresh buffer): %.3f ms, %.1f M rows/s, %.1f M values/s, %.2f GB/s\n",
              t_json_fresh * 1e3, kRows / t_json_fresh / 1e6, values_count / t_json_fresh / 1e6,
              json_fresh_size / t_json_fresh / gb);

  if (const char* dir = std::getenv("CV_BENCH_OUT")) {
    std::ofstream out(std::string(dir) + "/bench_frames.json");
    out << "{\"rows\":" << kRows << ",\"memcpy_gbps\":" << column_bytes / t_memcpy / gb
        << ",\"arrow_rows_per_s\":" << kRows / t_arrow << ",\"arrow_gbps\":" << arrow.size() / t_arrow / gb
        << ",\"arrow_to_memcpy\":" << t_memcpy / t_arrow
        << ",\"arrow_fresh_to_memcpy\":" << t_memcpy / t_arrow_fresh
        << ",\"json_values_per_s\":" << values_count / t_json << ",\"json_gbps\":" << json.size() / t_json / gb
        << ",\"json_fresh_values_per_s\":" << values_count / t_json_fresh
        << "}\n";
  }
  return 0;
}
