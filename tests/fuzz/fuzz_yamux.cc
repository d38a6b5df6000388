// Hostile yamux frames from the peer of a multiplexed connection, read by the session's frame
// reader exactly as in serving: any bytes must end the session cleanly once the connection ends,
// never crash, hang, leak a thread or report a sanitizer fault. Streams the peer opens are bridged
// to local sockets nobody serves, so their data stays buffered within the window.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <vector>

#include <sys/socket.h>

#include "fuzz_socket.h"
#include "rpc/yamux.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace cv::rpc::yamux;
  int conn[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, conn) != 0) return 0;

  std::mutex mu;
  std::vector<int> app_ends;
  Session::Options options;
  options.role = Role::Server;
  options.max_streams = 8;
  options.accept = [&](uint32_t) -> cv::Result<int> {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
      return cv::Unexpected(cv::NewError("socketpair"));
    }
    std::lock_guard lock(mu);
    app_ends.push_back(pair[1]);
    return pair[0];
  };
  std::unique_ptr<Session> session = Session::Start(conn[0], std::move(options));

  // Takes what the session answers (acknowledgements, pings, resets) so it never blocks writing.
  std::thread peer_reader([fd = conn[1]] {
    char buf[4096];
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
  });
  if (cv::fuzz::SendAll(conn[1], data, size))
    ::shutdown(conn[1], SHUT_WR);
  else
    ::shutdown(conn[1], SHUT_RDWR);
  session->Wait();  // the reader ends at the end of the connection or on a protocol error
  session.reset();  // closes every stream and waits for the session's threads
  ::shutdown(conn[1], SHUT_RDWR);
  peer_reader.join();
  ::close(conn[1]);
  for (int fd : app_ends) ::close(fd);
  return 0;
}
