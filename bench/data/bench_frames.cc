// Encodes a Graphite-shaped frame of 1,000,000 rows (time, nullable float64 with 1% nulls) to
// Arrow and to frame JSON (into reused and fresh buffers), and memcpy's the same column bytes in
// the same run as the ceiling. Then encodes the answer of one small query (one tagged series of
// 100 points) to Arrow many times, where the fixed cost per frame is what counts.
// Prints the best of several runs of each; writes bench_frames.json into $CV_BENCH_OUT if set.
// `bench_frames small [frames]` runs only the small-frame case, for instruction counts:
//   valgrind --tool=callgrind --toggle-collect='*WriteArrowFile*' bench_frames small 1000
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

// The frame of one tagged Graphite series as the data source answers it.
Frame makeSmallFrame(size_t rows) {
  Frame f;
  f.ref_id = "A";
  f.meta = FrameMeta{.type = "timeseries-multi"};
  Field time("time", std::nullopt, std::make_unique<Column<Time>>());
  Field value("value", Labels{{"dc", "eu-west"}, {"host", "web01"}, {"name", "cpu.load"}},
              std::make_unique<NullableColumn<double>>());
  value.config = FieldConfig{.display_name_from_ds = "servers.web01.cpu.load;dc=eu-west"};
  auto& times = time.Values<Time>();
  auto& values = value.NullableValues<double>();
  const Time start{std::chrono::seconds(1'700'000'000)};
  for (size_t i = 0; i < rows; ++i) {
    times.Append(start + std::chrono::seconds(10 * i));
    if (i % 50 == 7) {
      values.AppendNull();
    } else {
      values.Append(double(i % 97) / 8.0);
    }
  }
  f.fields.push_back(std::move(time));
  f.fields.push_back(std::move(value));
  return f;
}

struct SmallFigures {
  double reused_ns = 0;
  double fresh_ns = 0;
  size_t bytes = 0;
};

// Best of several runs of `frames` encodings each, per frame.
SmallFigures smallFrames(size_t frames) {
  const Frame frame = makeSmallFrame(100);
  SmallFigures fig;
  std::string out;
  fig.reused_ns = bestSeconds([&] {
                    for (size_t i = 0; i < frames; ++i) {
                      out.clear();
                      if (!WriteArrowFile(frame, out)) std::abort();
                      asm volatile("" : : "r"(out.data()) : "memory");
                    }
                  }) /
                  double(frames) * 1e9;
  fig.bytes = out.size();
  fig.fresh_ns = bestSeconds([&] {
                   for (size_t i = 0; i < frames; ++i) {
                     auto bytes = MarshalArrow(frame);
                     if (!bytes) std::abort();
                     asm volatile("" : : "r"(bytes->data()) : "memory");
                   }
                 }) /
                 double(frames) * 1e9;
  return fig;
}

void printSmall(const SmallFigures& fig, size_t frames) {
  std::printf("small frame (100 rows, labels, config, meta; %zu bytes), %zu frames a run:\n",
              fig.bytes, frames);
  std::printf("arrow encode small (reused buffer): %.0f ns/frame\n", fig.reused_ns);
  std::printf("arrow encode small (fresh buffer): %.0f ns/frame\n", fig.fresh_ns);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "small") == 0) {
    const size_t frames = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 20'000;
    if (frames == 0) return 2;
    printSmall(smallFrames(frames), frames);
    // Divides an instruction count of the whole run into one per frame.
    std::printf("WriteArrowFile calls: %zu\n", 2 * kRuns * frames);
    return 0;
  }
  const Frame frame = makeFrame();
  const auto& times = frame.fields[0].Values<Time>();
  const auto& values = frame.fields[1].NullableValues<double>();
  const size_t column_bytes =
      times.Values().size_bytes() + values.Values().size_bytes() + values.Validity().size_bytes();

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
  std::printf("arrow encode (fresh buffer): %.3f ms, %.1f M rows/s, %.2f GB/s\n",
              t_arrow_fresh * 1e3, kRows / t_arrow_fresh / 1e6, fresh_size / t_arrow_fresh / gb);
  std::printf("arrow speed / memcpy speed (reused buffer): %.2f\n", t_memcpy / t_arrow);
  std::printf("arrow speed / memcpy speed (fresh buffer): %.2f\n", t_memcpy / t_arrow_fresh);
  std::printf("json encode: %.3f ms, %.1f M rows/s, %.1f M values/s, %.2f GB/s (%zu bytes)\n",
              t_json * 1e3, kRows / t_json / 1e6, values_count / t_json / 1e6,
              json.size() / t_json / gb, json.size());
  std::printf("json encode (fresh buffer): %.3f ms, %.1f M rows/s, %.1f M values/s, %.2f GB/s\n",
              t_json_fresh * 1e3, kRows / t_json_fresh / 1e6, values_count / t_json_fresh / 1e6,
              json_fresh_size / t_json_fresh / gb);
  constexpr size_t kSmallFrames = 20'000;
  const SmallFigures small = smallFrames(kSmallFrames);
  printSmall(small, kSmallFrames);

  if (const char* dir = std::getenv("CV_BENCH_OUT")) {
    std::ofstream out(std::string(dir) + "/bench_frames.json");
    out << "{\"rows\":" << kRows << ",\"memcpy_gbps\":" << column_bytes / t_memcpy / gb
        << ",\"arrow_rows_per_s\":" << kRows / t_arrow
        << ",\"arrow_gbps\":" << arrow.size() / t_arrow / gb
        << ",\"arrow_to_memcpy\":" << t_memcpy / t_arrow
        << ",\"arrow_fresh_to_memcpy\":" << t_memcpy / t_arrow_fresh
        << ",\"json_values_per_s\":" << values_count / t_json
        << ",\"json_gbps\":" << json.size() / t_json / gb
        << ",\"json_fresh_values_per_s\":" << values_count / t_json_fresh
        << ",\"arrow_small_ns\":" << small.reused_ns
        << ",\"arrow_small_fresh_ns\":" << small.fresh_ns << "}\n";
  }
  return 0;
}
