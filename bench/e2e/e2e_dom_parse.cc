// Reads a saved render answer and prints the median wall time of simdjson's DOM parse of it over
// several runs (one parser, sized once, as a long-lived client would keep it):
//   e2e_dom_parse FILE [RUNS]   ->   "RESULT dom_parse_ms <ms>"
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <simdjson.h>
#include <sstream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: e2e_dom_parse FILE [RUNS]\n");
    return 2;
  }
  const int runs = argc > 2 ? std::atoi(argv[2]) : 15;
  std::ifstream in(argv[1], std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string body = ss.str();
  if (body.empty()) {
    std::fprintf(stderr, "e2e_dom_parse: %s is empty\n", argv[1]);
    return 1;
  }
  body.reserve(body.size() + simdjson::SIMDJSON_PADDING);
  simdjson::dom::parser parser;
  std::vector<double> ms;
  for (int i = 0; i <= runs; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    simdjson::dom::element root;
    if (parser.parse(body.data(), body.size(), false).get(root)) {
      std::fprintf(stderr, "e2e_dom_parse: not JSON\n");
      return 1;
    }
    const double t =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    if (i > 0) ms.push_back(t);  // the first run sizes the parser
  }
  std::sort(ms.begin(), ms.end());
  std::printf("RESULT dom_parse_ms %.4f\nRESULT dom_parse_bytes %zu\n", ms[ms.size() / 2],
              body.size());
  return 0;
}
