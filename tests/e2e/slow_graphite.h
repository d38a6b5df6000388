// A Graphite stand-in that answers every render after a fixed delay, for what a real Graphite does
// not do on demand: it counts the render requests that reach it, keeps their Authorization
// headers, and notices a client that hangs up before the answer.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <poll.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>

namespace e2e {

// Serves one canned HTTP answer on a loopback port of the kernel's choosing, after a set delay. An
// acceptor thread starts one thread per connection, and that thread reads requests in turn,
// records each, waits out the delay while watching for the client to close, then answers or counts
// a hang-up. Tests read the counters and headers while these threads run, so the shared state is
// either atomic or guarded by mu_. The destructor stops and joins all the threads.
class SlowGraphite {
 public:
  SlowGraphite(std::chrono::milliseconds delay, std::string body)
      : delay_(delay), body_(std::move(body)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // If any of these calls fails, url() stays empty and no acceptor thread is started, which the
    // destructor allows for.
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listen_fd_, 512) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    url_ = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~SlowGraphite() {
    // The flag goes first, so that the connection threads see it at their next poll timeout. The
    // shutdown of the listening socket then wakes an acceptor blocked in accept.
    stopping_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    ::close(listen_fd_);
    // Joined before the connections are collected, so no new thread can be added to the vector
    // after the swap.
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::thread> conns;
    {
      std::lock_guard lock(mu_);
      // Moved out under the lock but joined without it: a connection thread may still need mu_ to
      // finish, and joining while holding it would deadlock.
      conns.swap(connections_);
    }
    for (auto& t : conns) t.join();
  }
  SlowGraphite(const SlowGraphite&) = delete;
  SlowGraphite& operator=(const SlowGraphite&) = delete;

  const std::string& url() const { return url_; }
  int Requests() const { return requests_; }
  int Answered() const { return answered_; }
  // Requests whose client closed the connection while their answer was being delayed.
  int HungUp() const {
    std::lock_guard lock(mu_);
    return hung_up_;
  }
  std::vector<std::string> Authorizations() const {
    std::lock_guard lock(mu_);
    return authorizations_;
  }
  // Waits until `n` clients have hung up; false after `timeout`.
  bool WaitForHangUps(int n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, timeout, [&] { return hung_up_ >= n; });
  }

 private:
  void acceptLoop() {
    while (!stopping_) {
      const int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) return;
      std::lock_guard lock(mu_);
      connections_.emplace_back([this, fd] { serve(fd); });
    }
  }

  // Keep-alive: requests one after another until the client closes or the server stops.
  void serve(int fd) {
    std::string in;
    while (!stopping_) {
      size_t head_end;
      while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
        // False means that the client closed, the read failed or the server is stopping; the
        // connection ends without an answer in all three cases.
        if (!readSome(fd, in)) return closeFd(fd);
      }
      const std::string head = in.substr(0, head_end);
      size_t length = 0;
      // The offset 17 is the 2 characters of the line break plus the 15 of "content-length:".
      // Lowercasing keeps the length, so a position found in the copy is valid in `head`. Without
      // the header the body counts as empty.
      if (auto at = lowerCase(head).find("\r\ncontent-length:"); at != std::string::npos)
        length = std::stoul(head.substr(at + 17));
      while (in.size() < head_end + 4 + length) {
        if (!readSome(fd, in)) return closeFd(fd);
      }
      // Removes just this request, 4 being the blank line after the head. Bytes of a following
      // request stay in the buffer for the next round.
      in.erase(0, head_end + 4 + length);
      // Counted on arrival, before the delay, so Requests() can run ahead of Answered() and
      // HungUp() together.
      ++requests_;
      {
        std::lock_guard lock(mu_);
        authorizations_.push_back(headerValue(head, "authorization"));
      }
      if (hangsUpWithin(fd, delay_)) {
        std::lock_guard lock(mu_);
        ++hung_up_;
        changed_.notify_all();
        return closeFd(fd);
      }
      const std::string answer =
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
          std::to_string(body_.size()) + "\r\n\r\n" + body_;
      // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
      // would kill the test process.
      if (::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL) !=
          static_cast<ssize_t>(answer.size()))
        return closeFd(fd);
      ++answered_;
    }
    closeFd(fd);
  }

  // Waits out `delay` unless the client closes its end first.
  bool hangsUpWithin(int fd, std::chrono::milliseconds delay) {
    const auto end = std::chrono::steady_clock::now() + delay;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0 || stopping_) return false;
      pollfd p{fd, POLLIN | POLLRDHUP, 0};
      // Waits at most 20 ms at a time, so that stopping_ is noticed soon even with a long delay.
      if (::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 20))) > 0) {
        char c;
        // Peeking leaves the byte of a following request in the socket for readSome(). A result of
        // 0 is the end of the stream.
        if (::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0 || (p.revents & (POLLRDHUP | POLLHUP)))
          return true;
      }
    }
  }

  bool readSome(int fd, std::string& in) {
    char buf[8192];
    pollfd p{fd, POLLIN, 0};
    while (!stopping_) {
      if (::poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      in.append(buf, static_cast<size_t>(n));
      return true;
    }
    return false;
  }

  static std::string lowerCase(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }
  static std::string headerValue(const std::string& head, const std::string& lower_name) {
    const std::string lower = lowerCase(head);
    const size_t at = lower.find("\r\n" + lower_name + ":");
    if (at == std::string::npos) return "";
    size_t from = at + 3 + lower_name.size();
    while (from < head.size() && head[from] == ' ') ++from;
    // For the last header find() returns npos, as `head` stops before the blank line; the length
    // is then huge and substr cuts it at the end of the string.
    return head.substr(from, head.find("\r\n", from) - from);
  }
  static void closeFd(int fd) { ::close(fd); }

  const std::chrono::milliseconds delay_;
  const std::string body_;
  int listen_fd_ = -1;
  std::string url_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> requests_{0}, answered_{0};
  int hung_up_ = 0;  // guarded by mu_
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<std::string> authorizations_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

}  // namespace e2e
