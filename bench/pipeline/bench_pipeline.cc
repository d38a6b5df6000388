// The in-process query path on each render answer shape of render_bodies.h (100 series of
// 20,000 points; CV_BENCH_BODY=FILE for a saved answer): parse into frames, encode each frame as
// an Arrow file and build the wire response message, against simdjson's DOM parse of the same
// padded bytes. The same path runs again with the profiler on (heap, block and mutex sampling, the
// profile server, and a CPU profile running). Rounds alternate the variants so that load from
// other processes hits each alike; every figure is a median over rounds, in thread CPU time
// (waiting for a core is not work). Prints figures and SUMMARY lines; asserts nothing about them.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <simdjson.h>
#include <string>
#include <thread>
#include <vector>

#include "backend/convert.h"
#include "core/context.h"
#include "data/data_response.h"
#include "graphite/render_parse.h"
#include "profiling/contention.h"
#include "profiling/cpu_profiler.h"
#include "profiling/heap_profiler.h"
#include "profiling/profiler.h"
#include "render_bodies.h"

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

  // The profile server is started once (on a free port); the rates switch sampling per round.
  setenv("CV_PLUGIN_PROFILING_ENABLED", "true", 1);
  setenv("CV_PLUGIN_PROFILING_PORT", "0", 1);
  cv::profiling::SetupProfiler("graphite");
  std::printf("heap sampling hooks installed: %s\n",
              cv::profiling::AllocationHooksInstalled() ? "yes" : "no");

  std::string json = "{";
  bool first_shape = true;
  for (const std::string& shape : bench::BenchShapes()) {
    std::string body = bench::BenchBody(shape, 100, 20000);
    body.reserve(body.size() + simdjson::SIMDJSON_PADDING);
    const double mb = static_cast<double>(body.size()) / 1e6;

    // CV_BENCH_PATH_ONLY=N runs the plain path N times on the first shape and nothing else, for a
    // profiler's view.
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
      std::thread cpu(
          [c = cpu_ctx] { (void)cv::profiling::ProfileCpu(c, std::chrono::seconds(60)); });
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
    std::printf(
        "-- shape %s: render answer %.1f MB; Arrow files in the message: %.1f MB; %d rounds\n",
        shape.c_str(), mb, wire_bytes / 1e6, rounds);
    std::printf("parse into frames: %.1f ms (median)\n", median(parse_s) * 1e3);
    std::printf("Arrow encoding into the response message: %.1f ms (median)\n",
                median(convert_s) * 1e3);
    std::printf("whole path: %.1f ms, %.0f MB/s of input (median)\n", median(path_s) * 1e3,
                path_mbs);
    std::printf("simdjson DOM parse only: %.1f ms, %.0f MB/s (median)\n", median(dom_s) * 1e3,
                dom_mbs);
    std::printf("ratio whole path / DOM parse only: %.2f (median of per-round ratios)\n",
                median(ratio));
    std::printf("whole path with the profiler on: %.1f ms (median)\n", median(prof_s) * 1e3);
    std::printf("profiler overhead: %.1f%% (median of per-round overheads)\n",
                median(overhead) * 100);
    summary(("pipeline_mb_s_" + shape).c_str(), path_mbs, "MB/s", "-");
    summary(("pipeline_vs_dom_parse_" + shape).c_str(), median(ratio), "ratio", ">=1.0");
    // The profiler's cost is told once, on the shape users get.
    if (first_shape) summary("pipeline_profiler_overhead", median(overhead) * 100, "%", "<5");
    first_shape = false;
    json += (json.size() > 1 ? "," : "") + ("\"" + shape + "\":{\"input_mb\":") +
            std::to_string(mb) + ",\"path_mb_s\":" + std::to_string(path_mbs) +
            ",\"dom_parse_mb_s\":" + std::to_string(dom_mbs) +
            ",\"ratio\":" + std::to_string(median(ratio)) +
            ",\"parse_ms\":" + std::to_string(median(parse_s) * 1e3) +
            ",\"convert_ms\":" + std::to_string(median(convert_s) * 1e3) +
            ",\"profiler_overhead_pct\":" + std::to_string(median(overhead) * 100) + "}";
  }
  if (const char* dir = std::getenv("CV_BENCH_OUT"))
    std::ofstream(std::string(dir) + "/bench_pipeline.json") << json << "}\n";
  return 0;
}
