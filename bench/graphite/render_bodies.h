// Render answers for the benchmarks, written as graphite-web writes them (Python's json.dumps:
// ", " and ": " separators, a name tag per series, integral floats as 1234.0), in three shapes:
//   full    values with Python's shortest round-trip digits, 15 to 17 significant ones, as
//           consolidated and derived series carry (13.436424411240122): what users get
//   int     counters: growing integral values (1234567.0)
//   halves  multiples of 0.5 (31.5), the demo server's values
// One point in 97 is null. CV_BENCH_BODY=FILE replaces the generated shapes by a saved answer
// (for instance one a real Graphite sent, saved with `cvhost bench --save-body`), named "file".
#pragma once

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

inline const std::vector<std::string>& RenderShapes() {
  static const std::vector<std::string> shapes = {"full", "int", "halves"};
  return shapes;
}

// Python's repr of a float: the shortest digits that read back, with ".0" when they are integral.
inline void appendPythonFloat(std::string& out, double v) {
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  std::string_view text(buf, static_cast<size_t>(end - buf));
  out += text;
  if (text.find_first_of(".e") == std::string_view::npos) out += ".0";
}

// series x points in `shape`; deterministic.
inline std::string MakeRenderBody(std::string_view shape, size_t series, size_t points) {
  std::string out = "[";
  uint64_t state = 0x9E3779B97F4A7C15u;
  auto next = [&] {  // splitmix64
    uint64_t z = (state += 0x9E3779B97F4A7C15u);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    return z ^ (z >> 31);
  };
  for (size_t s = 0; s < series; ++s) {
    char name[64];
    std::snprintf(name, sizeof name, "servers.host-%03zu.cpu.total.user", s);
    out += s ? ", " : "";
    out += "{\"target\": \"";
    out += name;
    out += "\", \"tags\": {\"name\": \"";
    out += name;
    out += "\"}, \"datapoints\": [";
    double counter = static_cast<double>(next() % 1000000);
    for (size_t i = 0; i < points; ++i) {
      out += i ? ", [" : "[";
      const uint64_t r = next();
      if (r % 97 == 0) {
        out += "null";
      } else if (shape == "int") {
        counter += static_cast<double>(r % 5000);
        appendPythonFloat(out, counter);
      } else if (shape == "halves") {
        appendPythonFloat(out, static_cast<double>(r % 200) * 0.5);
      } else {
        appendPythonFloat(
            out, static_cast<double>(r % 100000) / 7.0 + static_cast<double>(r >> 11) * 0x1p-53);
      }
      out += ", ";
      out += std::to_string(1700000000 + 60 * i);
      out += "]";
    }
    out += "]}";
  }
  return out + "]";
}

// A body of about `bytes` in `shape`, spread over `series` series.
inline std::string MakeRenderBodyOfSize(std::string_view shape, size_t series, size_t bytes) {
  const size_t sample_points = 1000;
  const size_t per_point = MakeRenderBody(shape, 1, sample_points).size() / sample_points;
  return MakeRenderBody(shape, series, bytes / series / per_point);
}

inline std::string ReadBodyFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The shapes a benchmark runs on: "file" alone when CV_BENCH_BODY names a saved answer.
inline std::vector<std::string> BenchShapes() {
  if (const char* file = std::getenv("CV_BENCH_BODY"); file != nullptr && *file != '\0')
    return {"file"};
  return RenderShapes();
}

// The body of one of BenchShapes(): the saved answer, or series x points generated.
inline std::string BenchBody(const std::string& shape, size_t series, size_t points) {
  if (shape != "file") return MakeRenderBody(shape, series, points);
  const char* file = std::getenv("CV_BENCH_BODY");
  std::string body = ReadBodyFile(file);
  if (body.empty()) {
    std::fprintf(stderr, "CV_BENCH_BODY=%s: empty or unreadable\n", file);
    std::exit(1);
  }
  return body;
}

}  // namespace bench
