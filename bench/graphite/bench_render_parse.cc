// Throughput of the render answer path: a ~100 MB Graphite answer (500 series of 10,000 points,
// about one value in 13 null, every fifth series tagged) parsed into frames and encoded as Arrow
// files, against simdjson's DOM parse of the same padded bytes in the same run. Prints figures;
// asserts nothing about them. Times are the best of several runs in thread CPU time.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include <simdjson.h>

#include "data/arrow.h"
#include "expr.h"
#include "graphite/render_parse.h"

namespace {

// CPU time of this thread: the machine may be shared, and waiting for a core is not parsing.
double threadSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

template <class F>
double bestSeconds(int runs, F&& f) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    const double start = threadSeconds();
    f();
    best = std::min(best, threadSeconds() - start);
  }
  return best;
}

}  // namespace

int main() {
  constexpr int kRuns = 9;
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

  // Rounds alternate the two parsers so that load from other processes hits both alike.
  size_t frames = 0, rows = 0;
  simdjson::dom::parser dom;
  double parse_s = 1e300, dom_s = 1e300;
  for (int round = 0; round < kRuns; ++round) {
    parse_s = std::min(parse_s, bestSeconds(1, [&] {
      auto r = graphite::ParseRenderBody(body, "A");
      if (r.decode_error || r.point_error) std::abort();
      frames = r.frames.size();
      rows = 0;
      for (const auto& f : r.frames) rows += f->Rows();
    }));
    dom_s = std::min(dom_s, bestSeconds(1, [&] {
      simdjson::dom::element root;
      if (dom.parse(body.data(), body.size(), false).get(root)) std::abort();
    }));
  }

  auto parsed = graphite::ParseRenderBody(body, "A");
  std::string arrow;
  size_t arrow_bytes = 0;
  const double arrow_s = bestSeconds(kRuns, [&] {
    arrow_bytes = 0;
    for (const auto& f : parsed.frames) {
      arrow.clear();
      if (!cv::data::WriteArrowFile(*f, arrow)) std::abort();
      arrow_bytes += arrow.size();
    }
  });

  const double parse_mbs = mb / parse_s, dom_mbs = mb / dom_s;
  const double total_mbs = mb / (parse_s + arrow_s);
  std::printf("render answer: %.1f MB, %zu series, %zu points\n", mb, frames, rows);
  std::printf("parse into frames: %.0f MB/s (best of %d, %.1f ms)\n", parse_mbs, kRuns, parse_s * 1e3);
  std::printf("simdjson DOM parse only: %.0f MB/s (best of %d, %.1f ms)\n", dom_mbs, kRuns, dom_s * 1e3);
  std::printf("ratio parse into frames / DOM parse only: %.2f\n", parse_mbs / dom_mbs);
  std::printf("arrow encoding: %.1f ms for %.1f MB of files\n", arrow_s * 1e3, arrow_bytes / 1e6);
  std::printf("parse + arrow: %.0f MB/s of input\n", total_mbs);

  if (const char* dir = std::getenv("CV_BENCH_OUT")) {
    std::ofstream out(std::string(dir) + "/bench_render_parse.json");
    out << "{\"input_mb\":" << mb << ",\"parse_mb_s\":" << parse_mbs << ",\"dom_parse_mb_s\":" << dom_mbs
        << ",\"ratio\":" << parse_mbs / dom_mbs << ",\"arrow_ms\":" << arrow_s * 1e3
        << ",\"parse_arrow_mb_s\":" << total_mbs << "}\n";
  }
  return 0;
}
