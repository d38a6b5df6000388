// Throughput of the render answer parse into frames, and of the frames' Arrow encoding, against
// simdjson's DOM parse of the same padded bytes in the same run, on each answer shape of
// render_bodies.h (100 series of 20,000 points; CV_BENCH_BODY=FILE for a saved answer). Prints
// figures and a SUMMARY line per shape; asserts nothing about them. Times are the best of
// several rounds in thread CPU time; rounds alternate the parsers so that load from other
// processes hits both alike.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <simdjson.h>
#include <string>
#include <vector>

#include "data/arrow.h"
#include "graphite/render_parse.h"
#include "render_bodies.h"

namespace {

// CPU time of this thread: the machine may be shared, and waiting for a core is not parsing.
double threadSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

template <class F>
double timed(F&& f) {
  const double start = threadSeconds();
  f();
  return threadSeconds() - start;
}

}  // namespace

int main() {
  constexpr int kRuns = 9;
  std::string json = "{";
  for (const std::string& shape : bench::BenchShapes()) {
    std::string body = bench::BenchBody(shape, 100, 20000);
    body.reserve(body.size() + simdjson::SIMDJSON_PADDING);
    const double mb = static_cast<double>(body.size()) / 1e6;

    size_t frames = 0, rows = 0;
    simdjson::dom::parser dom;
    double parse_s = 1e300, dom_s = 1e300;
    for (int round = 0; round < kRuns; ++round) {
      parse_s = std::min(parse_s, timed([&] {
                           auto r = graphite::ParseRenderBody(body, "A");
                           if (r.decode_error || r.point_error) std::abort();
                           frames = r.frames.size();
                           rows = 0;
                           for (const auto& f : r.frames) rows += f->Rows();
                         }));
      dom_s = std::min(dom_s, timed([&] {
                         simdjson::dom::element root;
                         if (dom.parse(body.data(), body.size(), false).get(root)) std::abort();
                       }));
    }

    // The same parse fed 64 KiB at a time, as the body arrives: what reading series early costs
    // on top of the whole-body parse (in the plugin the transfer hides it).
    std::string arriving;
    arriving.reserve(body.size() + simdjson::SIMDJSON_PADDING);
    size_t read_early = 0;
    double stream_s = 1e300;
    for (int round = 0; round < kRuns; ++round) {
      arriving.clear();
      stream_s = std::min(stream_s, timed([&] {
                            graphite::RenderBodyStream stream("A");
                            for (size_t at = 0; at < body.size(); at += 64 * 1024) {
                              arriving.append(body, at, 64 * 1024);
                              stream.Feed(arriving);
                            }
                            read_early = stream.SeriesRead();
                            auto r = stream.Finish(arriving);
                            if (r.decode_error || r.point_error || r.frames.size() != frames)
                              std::abort();
                          }));
    }

    auto parsed = graphite::ParseRenderBody(body, "A");
    std::string arrow;
    size_t arrow_bytes = 0;
    double arrow_s = 1e300;
    for (int round = 0; round < kRuns; ++round) {
      arrow_s = std::min(arrow_s, timed([&] {
                           arrow_bytes = 0;
                           for (const auto& f : parsed.frames) {
                             arrow.clear();
                             if (!cv::data::WriteArrowFile(*f, arrow)) std::abort();
                             arrow_bytes += arrow.size();
                           }
                         }));
    }

    const double parse_mbs = mb / parse_s, dom_mbs = mb / dom_s;
    const double total_mbs = mb / (parse_s + arrow_s);
    std::printf("-- shape %s: render answer %.1f MB, %zu series, %zu points\n", shape.c_str(), mb,
                frames, rows);
    std::printf("parse into frames: %.0f MB/s (best of %d, %.1f ms)\n", parse_mbs, kRuns,
                parse_s * 1e3);
    std::printf("simdjson DOM parse only: %.0f MB/s (best of %d, %.1f ms)\n", dom_mbs, kRuns,
                dom_s * 1e3);
    std::printf("parse fed in 64 KiB pieces: %.1f ms, %zu of %zu series read before the end\n",
                stream_s * 1e3, read_early, frames);
    std::printf("arrow encoding: %.1f ms for %.1f MB of files\n", arrow_s * 1e3, arrow_bytes / 1e6);
    std::printf("parse + arrow: %.0f MB/s of input\n", total_mbs);
    std::printf("SUMMARY render_parse_vs_dom_parse_%s %.3f ratio -\n", shape.c_str(),
                parse_mbs / dom_mbs);
    json += (json.size() > 1 ? "," : "") + ("\"" + shape + "\":{\"input_mb\":") +
            std::to_string(mb) + ",\"parse_mb_s\":" + std::to_string(parse_mbs) +
            ",\"dom_parse_mb_s\":" + std::to_string(dom_mbs) +
            ",\"ratio\":" + std::to_string(parse_mbs / dom_mbs) +
            ",\"streamed_parse_ms\":" + std::to_string(stream_s * 1e3) +
            ",\"arrow_ms\":" + std::to_string(arrow_s * 1e3) +
            ",\"parse_arrow_mb_s\":" + std::to_string(total_mbs) + "}";
  }
  if (const char* dir = std::getenv("CV_BENCH_OUT"))
    std::ofstream(std::string(dir) + "/bench_render_parse.json") << json << "}\n";
  return 0;
}
