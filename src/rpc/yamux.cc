/*
 * Carries many byte streams over one connected socket, using yamux frames. Each session has a
 * reader thread that decodes frames and sorts payload into per-stream inboxes, and each stream has
 * two pump threads that copy between its local socket and the connection within the flow-control
 * windows. Session state, stream state and connection writes have separate mutexes, and frames are
 * written with neither the session's nor a stream's lock held. Any fatal error ends in one
 * teardown, which wakes the blocked threads; the last reference to go then closes the connection.
 */
#include "rpc/yamux.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>
#include <sys/socket.h>

namespace cv::rpc::yamux {
namespace {

constexpr size_t kPumpChunk = 64 * 1024;

void putU16(std::string& out, uint16_t v) {
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v & 0xff);
}
void putU32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xff);
}
uint32_t getU32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// False covers both an error and an end of input, even after part of the n bytes has arrived, so
// callers cannot resume after it.
bool readFull(int fd, void* buf, size_t n) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    ssize_t got = ::recv(fd, p, n, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

// MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise SIGPIPE could end
// the process.
bool sendFull(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t put = ::send(fd, p, n, MSG_NOSIGNAL);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    p += put;
    n -= static_cast<size_t>(put);
  }
  return true;
}

// One stream and its bridge to a local socket. `mu` guards everything below it.
struct Stream {
  Stream(uint32_t stream_id, int local) : id(stream_id), fd(local) {}
  const uint32_t id;
  const int fd;
  std::mutex mu;
  std::condition_variable changed;
  uint64_t send_window = kInitialWindow;  // what the peer still lets us send
  uint32_t recv_window = kInitialWindow;  // what we still let the peer send
  std::string inbox;                      // received, not yet written to the local socket
  bool remote_fin = false;
  bool local_fin = false;
  bool reset = false;  // by either side, or the session ended
  // One for pumpOut and one for pumpIn. Each calls pumpDone once as it ends, and the one that
  // brings this to zero closes fd.
  int pumps = 2;
};

}  // namespace

// Twelve bytes, big-endian: version, type, two of flags, four of stream id, four of length. A
// stream id of 258 is written as 00 00 01 02.
std::string EncodeHeader(const FrameHeader& h) {
  std::string out;
  out.reserve(kHeaderBytes);
  out += static_cast<char>(h.version);
  out += static_cast<char>(h.type);
  putU16(out, h.flags);
  putU32(out, h.stream_id);
  putU32(out, h.length);
  return out;
}

// Nothing is validated here: the type may hold a value outside the enum until readLoop has checked
// it.
FrameHeader DecodeHeader(const unsigned char* p) {
  FrameHeader h;
  h.version = p[0];
  h.type = static_cast<FrameType>(p[1]);
  h.flags = static_cast<uint16_t>((p[2] << 8) | p[3]);
  h.stream_id = getU32(p + 4);
  h.length = getU32(p + 8);
  return h;
}

// Must be owned by a shared_ptr before start runs, because each thread takes its own reference
// through shared_from_this.
class Session::Impl : public std::enable_shared_from_this<Session::Impl> {
 public:
  Impl(int connection, Options options)
      : conn_(connection),
        options_(std::move(options)),
        next_id_(options_.role == Role::Client ? 1 : 2) {}
  ~Impl() { ::close(conn_); }

  void start() {
    spawn([this] { readLoop(); });
  }

  // The stream owns pair[0] and the caller owns pair[1]. When openOn refuses, it has already
  // closed pair[0], so only the other end is closed here.
  Result<int> open() {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
      return Unexpected(NewError(fmt::format("yamux: socketpair: {}", std::strerror(errno))));
    if (Status opened = openOn(pair[0]); !opened) {
      ::close(pair[1]);
      return Unexpected(opened.error());
    }
    return pair[1];
  }

  // Takes ownership of `local` whatever the result: a refusal closes it at once, otherwise
  // pumpDone does so later.
  Status openOn(int local) {
    std::shared_ptr<Stream> stream;
    {
      std::lock_guard lock(mu_);
      std::optional<Error> refused;
      if (closed_)
        refused = NewError("yamux: session closed");
      else if (remote_goaway_)
        refused = NewError("yamux: remote end is not accepting connections");
      else if (next_id_ >= 0xfffffffeu)
        refused = NewError("yamux: stream ids exhausted");
      if (refused) {
        ::close(local);
        return Unexpected(*refused);
      }
      stream = std::make_shared<Stream>(next_id_, local);
      next_id_ += 2;
      streams_[stream->id] = stream;
    }
    // The frame with SYN has to precede the pumps, or data could reach the peer for a stream it
    // does not know.
    writeFrame({.type = FrameType::WindowUpdate, .flags = kFlagSyn, .stream_id = stream->id});
    startPumps(stream);
    return Ok();
  }

  void goAway(uint32_t code) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      // From here streamFrame refuses new streams from the peer, while existing ones carry on. The
      // lock is released before writing because a failed write calls teardown, which takes it
      // again.
      local_goaway_ = true;
    }
    writeFrame({.type = FrameType::GoAway, .length = code});
  }

  void close() {
    // The GoAway goes first, since teardown shuts the connection down for writing.
    goAway(kGoAwayNormal);
    teardown();
  }

  // Waits until each stream has finished sending or was reset; data still arriving from the peer
  // does not hold it up. It polls every 5 ms and gives up silently at the deadline.
  void drain(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      bool busy = false;
      {
        std::lock_guard lock(mu_);
        for (auto& [id, s] : streams_) {
          // The one place that holds both locks, session first and then stream. Code that took
          // them in the opposite order could deadlock with this loop.
          std::lock_guard stream_lock(s->mu);
          busy = busy || (!s->local_fin && !s->reset);
        }
        if (closed_) return;
      }
      if (!busy || std::chrono::steady_clock::now() >= deadline) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  // Returns only after on_closed has returned, which is later than the moment closed() turns true.
  void wait() const {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return reader_done_; });
  }

  void waitThreads() const {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return threads_ == 0; });
  }

 private:
  template <class F>
  void spawn(F body) {
    {
      std::lock_guard lock(mu_);
      // Counted before the thread exists, so waitThreads cannot miss one that has yet to run.
      ++threads_;
    }
    std::thread([this, body = std::move(body)]() mutable {
      // The owner may free this object as soon as the count reaches zero; the reference keeps
      // it alive until this thread has let go of the lock too.
      auto keep = shared_from_this();
      body();
      std::lock_guard lock(mu_);
      --threads_;
      changed_.notify_all();
    }).detach();
  }

  // Callers hold no lock: a write may block while the peer is slow to read.
  bool writeFrame(const FrameHeader& h, const char* payload = nullptr, size_t size = 0) {
    std::string header = EncodeHeader(h);
    bool ok;
    {
      // Header and payload go out under one lock, so frames from different pumps never interleave.
      std::lock_guard lock(write_mu_);
      ok = !write_failed_ && sendFull(conn_, header.data(), header.size()) &&
           (size == 0 || sendFull(conn_, payload, size));
      // A failed write may have sent part of a frame, after which the peer would misread whatever
      // follows. The flag therefore stays set and blocks later writes.
      if (!ok) write_failed_ = true;
    }
    if (!ok) teardown();
    return ok;
  }

  void sendFlag(uint32_t id, uint16_t flag) {
    writeFrame({.type = FrameType::WindowUpdate, .flags = flag, .stream_id = id});
  }

  // Reads and drops a payload so that the next read starts on a header: 20000 bytes go as 8192,
  // 8192 and 3616.
  bool skip(uint32_t length) {
    char scratch[8192];
    while (length > 0) {
      const size_t n = std::min<size_t>(length, sizeof scratch);
      if (!readFull(conn_, scratch, n)) return false;
      length -= static_cast<uint32_t>(n);
    }
    return true;
  }

  // Its false result is passed up through streamFrame, which makes readLoop stop and tear the
  // session down.
  bool protocolError() {
    writeFrame({.type = FrameType::GoAway, .length = kGoAwayProtocolError});
    return false;
  }

  void readLoop() {
    unsigned char raw[kHeaderBytes];
    while (readFull(conn_, raw, sizeof raw)) {
      const FrameHeader h = DecodeHeader(raw);
      // A wrong version or an unknown type leaves the framing unknowable: end the session.
      if (h.version != kVersion || static_cast<uint8_t>(h.type) > 3) break;
      if (h.type == FrameType::Ping) {
        if (h.flags & kFlagSyn)
          writeFrame({.type = FrameType::Ping, .flags = kFlagAck, .length = h.length});
        continue;
      }
      if (h.type == FrameType::GoAway) {
        // A normal GoAway only stops open from making new streams; any other code ends the session
        // at once.
        if (h.length != kGoAwayNormal) break;
        std::lock_guard lock(mu_);
        remote_goaway_ = true;
        continue;
      }
      if (!streamFrame(h)) break;
    }
    teardown();
    // Runs on the reader thread, which is still counted in threads_. Destroying the Session from
    // this callback would wait for itself.
    if (options_.on_closed) options_.on_closed();
    std::lock_guard lock(mu_);
    reader_done_ = true;
    changed_.notify_all();
  }

  // Data or Window Update. False ends the session.
  bool streamFrame(const FrameHeader& h) {
    const bool is_data = h.type == FrameType::Data;
    std::shared_ptr<Stream> stream;
    if (h.flags & kFlagSyn) {
      bool refuse, duplicate;
      {
        std::lock_guard lock(mu_);
        duplicate = streams_.count(h.stream_id) != 0;
        // The limit counts streams opened by either side, including half-closed ones whose pumps
        // have not both ended.
        refuse = local_goaway_ || closed_ || streams_.size() >= options_.max_streams;
      }
      if (duplicate) return protocolError();  // writes, so not under the session's lock
      // accept runs on the reader thread, so no frame of any stream is read until it returns. The
      // descriptor it yields belongs to the stream from then on.
      Result<int> local = refuse || !options_.accept ? Result<int>(Unexpected(NewError("refused")))
                                                     : options_.accept(h.stream_id);
      if (!local) {
        sendFlag(h.stream_id, kFlagRst);
        return !is_data || skip(h.length);
      }
      stream = std::make_shared<Stream>(h.stream_id, *local);
      {
        std::lock_guard lock(mu_);
        streams_[stream->id] = stream;
      }
      // The acknowledgement must be the first frame of the stream, before any pumped data.
      sendFlag(stream->id, kFlagAck);
      startPumps(stream);
    } else {
      std::lock_guard lock(mu_);
      auto it = streams_.find(h.stream_id);
      if (it != streams_.end()) stream = it->second;
    }
    if (!stream) return !is_data || skip(h.length);  // a stream already gone: keep the framing

    if (!is_data) {
      std::lock_guard lock(stream->mu);
      stream->send_window += h.length;
      stream->changed.notify_all();
    } else if (h.length > 0) {
      bool over_window;
      {
        std::lock_guard lock(stream->mu);
        // Still true after the lock is dropped: only this thread lowers recv_window, and pumpIn
        // can only raise it.
        over_window = h.length > stream->recv_window;
      }
      if (over_window) return protocolError();
      std::string payload(h.length, '\0');
      // Read without the stream's lock, as it may block and the pumps need that lock to go on.
      if (!readFull(conn_, payload.data(), payload.size())) return false;
      std::lock_guard lock(stream->mu);
      stream->recv_window -= h.length;
      if (!stream->reset && !stream->remote_fin) stream->inbox += payload;
      stream->changed.notify_all();
    }
    // Handled after the payload, so data carried by the same frame is delivered before the end of
    // the stream.
    if (h.flags & kFlagFin) {
      std::lock_guard lock(stream->mu);
      stream->remote_fin = true;
      stream->changed.notify_all();
    }
    if (h.flags & kFlagRst) resetStream(stream, /*tell_peer=*/false);
    return true;
  }

  void resetStream(const std::shared_ptr<Stream>& stream, bool tell_peer) {
    {
      std::lock_guard lock(stream->mu);
      // The first reset wins; later calls neither shut the socket down again nor send a second
      // RST.
      if (stream->reset) return;
      stream->reset = true;
      stream->changed.notify_all();
    }
    // Wakes the pump blocked reading the local socket; the application sees the end too.
    ::shutdown(stream->fd, SHUT_RDWR);
    if (tell_peer) sendFlag(stream->id, kFlagRst);
  }

  void teardown() {
    std::vector<std::shared_ptr<Stream>> streams;
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
      // The streams are copied out because resetStream takes each stream's lock and must not run
      // under the session's. The first caller does the work and later ones return at once.
      for (auto& [id, s] : streams_) streams.push_back(s);
      changed_.notify_all();
    }
    for (auto& s : streams) resetStream(s, /*tell_peer=*/false);
    ::shutdown(conn_, SHUT_RDWR);
  }

  void startPumps(const std::shared_ptr<Stream>& stream) {
    spawn([this, stream] { pumpOut(stream); });
    spawn([this, stream] { pumpIn(stream); });
  }

  // Local socket -> Data frames, never more than the peer's window.
  void pumpOut(const std::shared_ptr<Stream>& stream) {
    std::vector<char> buf(kPumpChunk);
    bool failed = false;
    for (;;) {
      ssize_t n = ::recv(stream->fd, buf.data(), buf.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        failed = n < 0;
        break;
      }
      size_t off = 0;
      while (off < static_cast<size_t>(n)) {
        size_t chunk;
        {
          std::unique_lock lock(stream->mu);
          stream->changed.wait(lock, [&] { return stream->send_window > 0 || stream->reset; });
          if (stream->reset) {
            lock.unlock();  // pumpDone takes the stream's lock itself
            return pumpDone(stream);
          }
          // With 65536 bytes read and a window of 10000, the first frame carries 10000 and the
          // loop then waits for a Window Update before sending the rest.
          chunk = std::min<uint64_t>(stream->send_window, static_cast<size_t>(n) - off);
          stream->send_window -= chunk;
        }
        if (!writeFrame({.type = FrameType::Data,
                         .stream_id = stream->id,
                         .length = static_cast<uint32_t>(chunk)},
                        buf.data() + off, chunk))
          return pumpDone(stream);
        off += chunk;
      }
    }
    bool send_fin = false;
    {
      std::lock_guard lock(stream->mu);
      // A clean end of the local socket sends FIN and a read error sends RST. If the stream was
      // already reset, neither is sent.
      if (!stream->reset && !stream->local_fin && !failed) send_fin = stream->local_fin = true;
    }
    if (send_fin)
      sendFlag(stream->id, kFlagFin);
    else if (failed)
      resetStream(stream, /*tell_peer=*/true);
    pumpDone(stream);
  }

  // Received data -> local socket, opening the window as the application takes it.
  void pumpIn(const std::shared_ptr<Stream>& stream) {
    for (;;) {
      std::string chunk;
      {
        std::unique_lock lock(stream->mu);
        stream->changed.wait(
            lock, [&] { return !stream->inbox.empty() || stream->remote_fin || stream->reset; });
        if (stream->reset) break;
        // Reached only with an empty inbox, so earlier data has been written out. Only the write
        // side is shut, which lets the application keep sending.
        if (stream->inbox.empty()) {  // the peer's FIN, everything before it delivered
          ::shutdown(stream->fd, SHUT_WR);
          break;
        }
        // Taking the whole inbox lets the reader append more while this thread is blocked writing
        // to the application.
        chunk.swap(stream->inbox);
      }
      if (!sendFull(stream->fd, chunk.data(), chunk.size())) {
        resetStream(stream, /*tell_peer=*/true);
        break;
      }
      uint32_t delta = 0;
      {
        std::lock_guard lock(stream->mu);
        // Bytes still in the inbox count against the window, so a slow application holds the peer
        // back. Credit is returned in batches: with an empty inbox and a quarter of the window
        // used nothing is sent, with half used that half is granted.
        const uint64_t room = kInitialWindow - stream->inbox.size();
        if (room > stream->recv_window && room - stream->recv_window >= kInitialWindow / 2) {
          delta = static_cast<uint32_t>(room - stream->recv_window);
          // Raised before the frame is written; otherwise a fast peer's data could arrive first
          // and be taken for a window violation.
          stream->recv_window += delta;
        }
      }
      if (delta > 0)
        writeFrame({.type = FrameType::WindowUpdate, .stream_id = stream->id, .length = delta});
    }
    pumpDone(stream);
  }

  void pumpDone(const std::shared_ptr<Stream>& stream) {
    {
      std::lock_guard lock(stream->mu);
      // Closing while the other pump still runs could let the descriptor number be reused under
      // it, so the last pump to finish closes it.
      if (--stream->pumps > 0) return;
    }
    ::close(stream->fd);
    std::lock_guard lock(mu_);
    streams_.erase(stream->id);
  }

  const int conn_;
  const Options options_;

  std::mutex write_mu_;
  bool write_failed_ = false;  // guarded by write_mu_

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::map<uint32_t, std::shared_ptr<Stream>> streams_;
  uint32_t next_id_;
  bool closed_ = false;
  bool local_goaway_ = false;
  bool remote_goaway_ = false;
  bool reader_done_ = false;
  int threads_ = 0;
};

std::unique_ptr<Session> Session::Start(int connection, Options options) {
  auto impl = std::make_shared<Impl>(connection, std::move(options));
  impl->start();
  return std::unique_ptr<Session>(new Session(std::move(impl)));
}

// Closing first is what lets the wait end: it wakes the reader and the pumps from their blocking
// calls.
Session::~Session() {
  impl_->close();
  impl_->waitThreads();
}

Result<int> Session::Open() {
  return impl_->open();
}
Status Session::OpenOn(int local) {
  return impl_->openOn(local);
}
void Session::GoAway(uint32_t code) {
  impl_->goAway(code);
}
void Session::Drain(std::chrono::milliseconds timeout) {
  impl_->drain(timeout);
}
void Session::Close() {
  impl_->close();
}
bool Session::Closed() const {
  return impl_->closed();
}
void Session::Wait() const {
  impl_->wait();
}

}  // namespace cv::rpc::yamux
