// A render endpoint that answers every request with one fixed body, for the end-to-end benchmark
// on answer shapes the demo server does not write:
//   e2e_body_server SHAPE SAVE_FILE   serves about 10 MB of 25 series in SHAPE (render_bodies.h;
//                                     "file" serves CV_BENCH_BODY) and saves the body there
// Prints "listening on http://127.0.0.1:PORT" once it accepts connections.
#include <cstdio>
#include <fstream>
#include <string>

#include <httplib.h>

#include "render_bodies.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: e2e_body_server SHAPE SAVE_FILE\n");
    return 2;
  }
  const std::string shape = argv[1];
  const std::string body =
      shape == "file" ? bench::BenchBody(shape, 0, 0) : bench::MakeRenderBodyOfSize(shape, 25, 10'000'000);
  std::ofstream(argv[2], std::ios::binary) << body;
  httplib::Server server;
  auto answer = [&](const httplib::Request&, httplib::Response& res) { res.set_content(body, "application/json"); };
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
