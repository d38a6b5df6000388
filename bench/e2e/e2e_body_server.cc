// A render endpoint that answers every request with one fixed body, for the end-to-end benchmark
// on answer shapes the demo server does not write:
//   e2e_body_server SHAPE SAVE_FILE [MB_PER_S]
//       serves about 10 MB of 25 series in SHAPE (render_bodies.h; "file" serves CV_BENCH_BODY) and
//       saves the body there; with MB_PER_S, the body goes out in 64 KiB pieces at that many
//       megabytes per second, as over a network link slower than loopback
// Prints "listening on http://127.0.0.1:PORT" once it accepts connections.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <httplib.h>
#include <string>
#include <thread>

#include "render_bodies.h"

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: e2e_body_server SHAPE SAVE_FILE [MB_PER_S]\n");
    return 2;
  }
  const double bytes_per_second = argc == 4 ? std::atof(argv[3]) * 1e6 : 0;
  const std::string shape = argv[1];
  const std::string body = shape == "file" ? bench::BenchBody(shape, 0, 0)
                                           : bench::MakeRenderBodyOfSize(shape, 25, 10'000'000);
  std::ofstream(argv[2], std::ios::binary) << body;
  httplib::Server server;
  auto answer = [&](const httplib::Request&, httplib::Response& res) {
    if (bytes_per_second <= 0) {
      res.set_content(body, "application/json");
      return;
    }
    const auto start = std::chrono::steady_clock::now();
    res.set_content_provider(
        body.size(), "application/json",
        [&, start](size_t offset, size_t, httplib::DataSink& sink) {
          const size_t piece = std::min<size_t>(64 * 1024, body.size() - offset);
          const std::chrono::duration<double> due(static_cast<double>(offset) / bytes_per_second);
          std::this_thread::sleep_until(start + due);
          return sink.write(body.data() + offset, piece);
        });
  };
  // Pieces that leave a short segment unacknowledged would otherwise wait for the client's
  // delayed acknowledgement (40 ms) before the next one goes out.
  if (bytes_per_second > 0) server.set_tcp_nodelay(true);
  server.Get(".*", answer);
  server.Post(".*", answer);
  const int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    std::fprintf(stderr, "e2e_body_server: cannot bind\n");
    return 1;
  }
  std::printf("listening on http://127.0.0.1:%d\n", port);
  std::fflush(stdout);
  return server.listen_after_bind() ? 0 : 1;
}
