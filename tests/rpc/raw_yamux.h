// A minimal yamux peer for tests, written from the wire description alone (it shares no code with
// rpc/yamux): it sends hand-made frames and records every frame it receives. Optionally it bridges
// one stream to a local socket (for a real gRPC channel), crediting the window as it delivers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <sys/socket.h>

namespace rawyamux {

enum : uint8_t { kData = 0, kWindowUpdate = 1, kPing = 2, kGoAway = 3 };
enum : uint16_t { kSyn = 1, kAck = 2, kFin = 4, kRst = 8 };

struct Frame {
  uint8_t version = 0, type = 0;
  uint16_t flags = 0;
  uint32_t stream = 0, length = 0;
  std::string payload;
};

inline std::string header(uint8_t type, uint16_t flags, uint32_t stream, uint32_t length,
                          uint8_t version = 0) {
  const unsigned char b[12] = {version,
                               type,
                               static_cast<unsigned char>(flags >> 8),
                               static_cast<unsigned char>(flags),
                               static_cast<unsigned char>(stream >> 24),
                               static_cast<unsigned char>(stream >> 16),
                               static_cast<unsigned char>(stream >> 8),
                               static_cast<unsigned char>(stream),
                               static_cast<unsigned char>(length >> 24),
                               static_cast<unsigned char>(length >> 16),
                               static_cast<unsigned char>(length >> 8),
                               static_cast<unsigned char>(length)};
  return std::string(reinterpret_cast<const char*>(b), 12);
}
inline std::string data(uint32_t stream, std::string_view payload, uint16_t flags = 0) {
  return header(kData, flags, stream, static_cast<uint32_t>(payload.size())) + std::string(payload);
}

class Peer {
 public:
  // Takes over `fd`, a connected socket to the session under test.
  explicit Peer(int fd) : fd_(fd) {
    reader_ = std::thread([this] { readLoop(); });
  }
  ~Peer() {
    ::shutdown(fd_, SHUT_RDWR);
    reader_.join();
    if (bridge_writer_.joinable()) bridge_writer_.join();
    ::close(fd_);
  }

  bool Send(const std::string& bytes) {
    std::lock_guard lock(write_mu_);
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  // The first recorded frame at index >= `from` that matches, waiting up to `timeout`.
  std::optional<Frame> WaitFor(const std::function<bool(const Frame&)>& match,
                               std::chrono::milliseconds timeout = std::chrono::seconds(10),
                               size_t from = 0) {
    std::unique_lock lock(mu_);
    std::optional<Frame> found;
    changed_.wait_for(lock, timeout, [&] {
      for (size_t i = from; i < frames_.size(); ++i)
        if (match(frames_[i])) return found = frames_[i], true;
      return false;
    });
    return found;
  }
  // Waits up to `timeout` for `condition`, which may use this peer's other accessors.
  static bool Eventually(const std::function<bool()>& condition,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  // Payload bytes received on `stream` so far.
  size_t DataBytes(uint32_t stream) {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const Frame& f : frames_)
      if (f.type == kData && f.stream == stream) n += f.payload.size();
    return n;
  }
  std::vector<Frame> Frames() {
    std::lock_guard lock(mu_);
    return frames_;
  }
  // True once the other side closed the connection.
  bool WaitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, timeout, [&] { return closed_; });
  }

  // Delivers `stream`'s data into `local` and sends what is read from `local` as Data on it,
  // giving the window back as data arrives. Call before the stream carries data.
  void Bridge(uint32_t stream, int local) {
    {
      std::lock_guard lock(mu_);
      bridge_stream_ = stream;
      bridge_fd_ = local;
    }
    bridge_writer_ = std::thread([this, stream, local] {
      char buf[16384];
      for (;;) {
        ssize_t n = ::recv(local, buf, sizeof buf, 0);
        if (n <= 0) return;
        if (!Send(data(stream, std::string_view(buf, static_cast<size_t>(n))))) return;
      }
    });
  }

 private:
  bool readFull(char* p, size_t n) {
    while (n > 0) {
      ssize_t got = ::recv(fd_, p, n, 0);
      if (got <= 0) return false;
      p += got;
      n -= static_cast<size_t>(got);
    }
    return true;
  }

  void readLoop() {
    unsigned char h[12];
    while (readFull(reinterpret_cast<char*>(h), 12)) {
      Frame f;
      f.version = h[0];
      f.type = h[1];
      f.flags = static_cast<uint16_t>(h[2] << 8 | h[3]);
      f.stream = uint32_t{h[4]} << 24 | uint32_t{h[5]} << 16 | uint32_t{h[6]} << 8 | h[7];
      f.length = uint32_t{h[8]} << 24 | uint32_t{h[9]} << 16 | uint32_t{h[10]} << 8 | h[11];
      if (f.type == kData) {
        f.payload.resize(f.length);
        if (!readFull(f.payload.data(), f.length)) break;
      }
      int bridge = -1;
      {
        std::lock_guard lock(mu_);
        if (f.stream == bridge_stream_ && bridge_stream_ != 0) bridge = bridge_fd_;
      }
      if (bridge >= 0 && f.type == kData && !f.payload.empty()) {
        size_t done = 0;
        while (done < f.payload.size()) {
          ssize_t n =
              ::send(bridge, f.payload.data() + done, f.payload.size() - done, MSG_NOSIGNAL);
          if (n <= 0) break;
          done += static_cast<size_t>(n);
        }
        Send(header(kWindowUpdate, 0, f.stream, f.length));
      }
      if (bridge >= 0 && (f.flags & (kFin | kRst))) ::shutdown(bridge, SHUT_WR);
      std::lock_guard lock(mu_);
      frames_.push_back(std::move(f));
      changed_.notify_all();
    }
    std::lock_guard lock(mu_);
    closed_ = true;
    changed_.notify_all();
  }

  int fd_;
  std::thread reader_, bridge_writer_;
  std::mutex write_mu_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<Frame> frames_;
  bool closed_ = false;
  uint32_t bridge_stream_ = 0;
  int bridge_fd_ = -1;
};

}  // namespace rawyamux
