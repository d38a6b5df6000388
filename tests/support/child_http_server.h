// A keep-alive HTTP server in a child process, for tests that count the descriptors of their own
// process: the server's sockets are then not among them. Every request gets "200 OK" with the body
// "hello", on the same connection for as long as the client keeps it.
#pragma once

#include <cstring>
#include <dirent.h>
#include <fstream>
#include <poll.h>
#include <signal.h>
#include <sstream>
#include <string>
#include <unistd.h>

#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include "support/loopback.h"

namespace cv::test {

// The number of descriptors this process has open.
inline int OpenDescriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int n = 0;
  while (::readdir(dir) != nullptr) ++n;
  ::closedir(dir);
  return n - 3;  // ".", ".." and the directory's own descriptor
}

class ChildHttpServer {
 public:
  ChildHttpServer() {
    const int listener = listenLoopback(128, port_);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      serve(listener);  // system calls and fixed buffers only: the parent has other threads
    }
    ::close(listener);
  }
  ~ChildHttpServer() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  ChildHttpServer(const ChildHttpServer&) = delete;
  ChildHttpServer& operator=(const ChildHttpServer&) = delete;

  std::string url(const std::string& path = "/hello", const std::string& host = "127.0.0.1") const {
    return "http://" + host + ":" + std::to_string(port_) + path;
  }

  // The connections to this server that are open (established) on the client's side.
  int connections() const {
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);  // the column names
    int n = 0;
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      const auto colon = remote.find(':');
      if (colon == std::string::npos || state != "01") continue;
      if (std::stoi(remote.substr(colon + 1), nullptr, 16) == port_) ++n;
    }
    return n;
  }

 private:
  [[noreturn]] static void serve(int listener) {
    constexpr int kMax = 512;
    static pollfd fds[kMax];
    static char buf[kMax][4096];
    static size_t filled[kMax];
    static const char kAnswer[] = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
    int n = 1;
    fds[0] = {listener, POLLIN, 0};
    for (;;) {
      if (::poll(fds, static_cast<nfds_t>(n), -1) < 0) continue;
      if ((fds[0].revents & POLLIN) != 0 && n < kMax) {
        const int c = ::accept(listener, nullptr, nullptr);
        if (c >= 0) {
          fds[n] = {c, POLLIN, 0};
          filled[n++] = 0;
        }
      }
      for (int i = n - 1; i >= 1; --i) {
        if (fds[i].revents == 0) continue;
        const ssize_t r = ::read(fds[i].fd, buf[i] + filled[i], sizeof buf[i] - filled[i]);
        if (r > 0) filled[i] += static_cast<size_t>(r);
        if (r > 0 && ::memmem(buf[i], filled[i], "\r\n\r\n", 4) != nullptr) {
          (void)!::write(fds[i].fd, kAnswer, sizeof kAnswer - 1);
          filled[i] = 0;
        }
        if (r <= 0 || filled[i] == sizeof buf[i]) {
          ::close(fds[i].fd);
          fds[i] = fds[n - 1];
          filled[i] = filled[n - 1];
          std::memcpy(buf[i], buf[n - 1], filled[i]);
          --n;
        }
      }
    }
  }

  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace cv::test
