// The in-process query path on a ~100 MB render answer (500 series of 10,000 points, about one
// value in 13 null, every fifth series tagged): parse into frames, encode each frame as an Arrow
// file and build the wire response message, against simdjson's DOM parse of the same padded
// bytes. The same path runs again with the profiler on (heap, block and mutex sampling, the
// profile server, and a CPU profile running). Rounds alternate the variants so that load from
// other processes hits each alike; every figure is a median over rounds, in thread CPU time
// (waiting for a core is not work). Prints figures and SUMMARY lines; asserts nothing about them.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <simdjson.h>

#include "backend/convert.h"
#include "core/context.h"
#include "data/data_response.h"
#include "expr.h"
#include "graphite/render_parse.h"
#include "profiling/contention.h"
#include "profiling/cpu_profiler.h"
#include "profiling/heap_profiler.h"
#include "profiling/profiler.h"

namespace {

double threadSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct PathTimes {
  double parse = 0, convert = 0;  // seconds
  size_t wire_bytes = 0;
  double Total() const { return parse + convert; }
};

// Body -> frames -> Arrow files inside the response message, as the data service builds it.
PathTimes runPath(const std::string& body) {
  PathTimes t;
  double start = threadSeconds();
  graphite::RenderParse parsed = graphite::ParseRenderBody(body, "A");
  if (parsed.decode_error || parsed.point_error) std::abort();
  cv::data::QueryDataResponse response;
  response.responses.emplace()["A"].frames = std::move(parsed.frames);
  t.parse = threadSeconds() - start;
  start = threadSeconds();
  // Consumed, as the data service does: each frame is released once its bytes are in the message.
  auto wire = cv::backend::ToProto(cv::data::DataFrameFormat::Arrow, std::move(response));
  if (!wire) std::abort();
  t.convert = threadSeconds() - start;
  for (const auto& f : wire->responses().at("A").frames()) t.wire_bytes += f.size();
  return t;
}

double domSeconds(simdjson::dom::parser& dom, const std::string& body) {
  const double start = threadSeconds();
  simdjson::dom::element root;
  if (dom.parse(body.data(), body.size(), false).get(root)) std::abort();
  return threadSeconds() - start;
}

void profilerOn(bool on) {
  cv::profiling::SetMemProfileRate(on ? cv::profiling::kDefaultMemProfileRate : 0);
  cv::profiling::SetBlockProfileRate(on ? 1 : 0);
  cv::profiling::SetMutexProfileFraction(on ? 1 : 0);
}

void summary(const char* name, double value, const char* unit, const char* target) {
  std::printf("SUMMARY %s %.3f %s %s\n", name, value, unit, target);
}

}  // namespace

int main() {
  const int rounds = std::getenv("CV_BENCH_ROUNDS") ? std::atoi(std::getenv("CV_BENCH_ROUNDS")) : 7;
  auto series = demo::Evaluate("bench.series.500.points.10000", 0, 1700000000);
  if (!series) {
    std::fprintf(stderr, "cannot generate the answer: %s\n", series.error().message.c_str());
    return 1;
  }
  std::string body;
  demo::AppendRenderJson(body, *series);
  series->clear();
  body.reserve(body.size() + simdjson::SIMDJSON_PADDING);
  const double mb = static_cast<double>(body.size()) / 1e6;

  // The profile server is started once (on a free port); the rates switch sampling per round.
  setenv("CV_PLUGIN_PROFILING_ENABLED", "true", 1);
  setenv("CV_PLUGIN_PROFILING_PORT", "0", 1);
  cv::profiling::SetupProfiler("graphite");
  std::printf("heap sampling hooks installed: %s\n",
              cv::profiling::AllocationHooksInstalled() ? "yes" : "no");

  // CV_BENCH_PATH_ONLY=N runs the plain path N times and nothing else, for a profiler's view.
  if (const char* only = std::getenv("CV_BENCH_PATH_ONLY")) {
    for (int i = std::atoi(only); i > 0; --i) runPath(body);
    return 0;
  }
  simdjson::dom::parser dom;
  domSeconds(dom, body);  // sizes the parser's buffers once, as a long-lived parser would be
  std::vector<double> dom_s, path_s, parse_s, convert_s, prof_s, ratio, overhead;
  size_t wire_bytes = 0;
  for (int r = 0; r < rounds; ++r) {
    profilerOn(false);
    const double d = domSeconds(dom, body);
    const PathTimes plain = runPath(body);
    profilerOn(true);
    auto [cpu_ctx, cancel] = cv::Context::Background().WithCancel();
    std::thread cpu([c = cpu_ctx] { (void)cv::profiling::ProfileCpu(c, std::chrono::seconds(60)); });
    const PathTimes profiled = runPath(body);
    cancel();
    cpu.join();
    profilerOn(false);
    dom_s.push_back(d);
    path_s.push_back(plain.Total());
    parse_s.push_back(plain.parse);
    convert_s.push_back(plain.convert);
    prof_s.push_back(profiled.Total());
    ratio.push_back(d / plain.Total());
    overhead.push_back(profiled.Total() / plain.Total() - 1);
    wire_bytes = plain.wire_bytes;
  }

  const double path_mbs = mb / median(path_s), dom_mbs = mb / median(dom_s);
  std::printf("render answer: %.1f MB; Arrow files in the message: %.1f MB; %d rounds\n", mb,
              wire_bytes / 1e6, rounds);
  std::printf("parse into frames: %.1f ms (median)\n", median(parse_s) * 1e3);
  std::printf("Arrow encoding into the response message: %.1f ms (median)\n", median(convert_s) * 1e3);
  std::printf("whole path: %.1f ms, %.0f MB/s of input (median)\n", median(path_s) * 1e3, path_mbs);
  std::printf("simdjson DOM parse only: %.1f ms, %.0f MB/s (median)\n", median(dom_s) * 1e3, dom_mbs);
  std::printf("ratio whole path / DOM parse only: %.2f (median of per-round ratios)\n", median(ratio));
  std::printf("whole path with the profiler on: %.1f ms (median)\n", median(prof_s) * 1e3);
  std::printf("profiler overhead: %.1f%% (median of per-round overheads)\n", median(overhead) * 100);
  summary("pipeline_mb_s", path_mbs, "MB/s", "-");
  summary("pipeline_vs_dom_parse", median(ratio), "ratio", ">=1.0");
  summary("pipeline_profiler_overhead", median(overhead) * 100, "%", "<5");

  if (const char* dir = std::getenv("CV_BENCH_OUT")) {
    std::ofstream out(std::string(dir) + "/bench_pipeline.json");
    out << "{\"input_mb\":" << mb << ",\"path_mb_s\":" << path_mbs << ",\"dom_parse_mb_s\":" << dom_mbs
        << ",\"ratio\":" << median(ratio) << ",\"parse_ms\":" << median(parse_s) * 1e3
        << ",\"convert_ms\":" << median(convert_s) * 1e3
        << ",\"profiler_overhead_pct\":" << median(overhead) * 100 << "}\n";
  }
  return 0;
}
