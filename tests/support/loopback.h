// TCP sockets on 127.0.0.1 for the tests' own peers and for waiting on a peer started apart.
#pragma once

#include <cstdint>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace cv::test {

// A socket bound to 127.0.0.1 at a port the system chose, written to `port`.
inline int bindLoopback(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

inline int listenLoopback(int backlog, int& port) {
  const int fd = bindLoopback(port);
  ::listen(fd, backlog);
  return fd;
}

// A port that was free a moment ago, for a peer that must be told its port before it starts.
inline int freePort() {
  int port = 0;
  ::close(bindLoopback(port));
  return port;
}

// Whether something accepts connections on 127.0.0.1:port.
inline bool accepting(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace cv::test
