#include <cerrno>
#include <poll.h>
#include <unistd.h>
#include <unordered_map>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include "proxy/tunnel_pump_internal.h"

namespace cv::proxy::internal {
namespace {

// One TLS record's worth each way: large answers stream without piling up in memory.
constexpr size_t kBufferSize = 32 * 1024;

enum class Want { None, Read, Write };

Want wantOf(SSL* ssl, int ret) {
  switch (SSL_get_error(ssl, ret)) {
    case SSL_ERROR_WANT_READ:
      return Want::Read;
    case SSL_ERROR_WANT_WRITE:
      return Want::Write;
    default:
      return Want::None;
  }
}

}  // namespace

struct TunnelPump::Tunnel {
  // Which descriptor an epoll event is for.
  struct Tag {
    Tunnel* tunnel;
    bool net;
  };

  SslPtr ssl;
  UniqueFd net;
  UniqueFd local;
  Tag net_tag{this, true};
  Tag local_tag{this, false};
  std::unique_ptr<char[]> up{new char[kBufferSize]};    // local -> proxy
  std::unique_ptr<char[]> down{new char[kBufferSize]};  // proxy -> local
  size_t up_off = 0, up_len = 0, down_off = 0, down_len = 0;
  bool local_eof = false;
  bool net_eof = false;
  bool net_hup = false;  // removed from epoll: nothing more arrives, reads no longer wait
  bool broken = false;
  Want write_wants = Want::None;
  Want read_wants = Want::None;
  uint32_t net_events = 0;
  uint32_t local_events = 0;

  // Moves bytes both ways until nothing more can move without waiting.
  void pump() {
    for (bool progress = true; progress && !broken;) {
      progress = false;
      if (up_len == 0 && !local_eof) {
        const ssize_t n = ::recv(local.get(), up.get(), kBufferSize, 0);
        if (n > 0) {
          up_off = 0;
          up_len = static_cast<size_t>(n);
          progress = true;
        } else if (n == 0) {
          local_eof = true;
          progress = true;
        } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
          broken = true;
        }
      }
      write_wants = Want::None;
      if (up_len > 0) {
        ERR_clear_error();
        size_t n = 0;
        const int ret = SSL_write_ex(ssl.get(), up.get() + up_off, up_len, &n);
        if (ret == 1) {
          up_off += n;
          up_len -= n;
          progress = true;
        } else if ((write_wants = wantOf(ssl.get(), ret)) == Want::None) {
          broken = true;
        }
      }
      read_wants = Want::None;
      if (down_len == 0 && !net_eof) {
        ERR_clear_error();
        size_t n = 0;
        const int ret = SSL_read_ex(ssl.get(), down.get(), kBufferSize, &n);
        if (ret == 1) {
          down_off = 0;
          down_len = n;
          progress = true;
        } else if ((read_wants = wantOf(ssl.get(), ret)) == Want::None) {
          // A clean close, a reset or a TLS failure: the transport sees the stream end.
          net_eof = true;
          progress = true;
        }
      }
      if (down_len > 0) {
        const ssize_t n = ::send(local.get(), down.get() + down_off, down_len, MSG_NOSIGNAL);
        if (n > 0) {
          down_off += static_cast<size_t>(n);
          down_len -= static_cast<size_t>(n);
          progress = true;
        } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
          broken = true;
        }
      }
    }
    ERR_clear_error();
  }

  bool finished() const {
    return broken || (local_eof && up_len == 0) || (net_eof && down_len == 0);
  }

  uint32_t wantedNetEvents() const {
    if (net_hup) return 0;
    uint32_t ev = 0;
    if (read_wants == Want::Read || write_wants == Want::Read) ev |= EPOLLIN;
    if (read_wants == Want::Write || write_wants == Want::Write) ev |= EPOLLOUT;
    return ev;
  }
  uint32_t wantedLocalEvents() const {
    uint32_t ev = 0;
    if (up_len == 0 && !local_eof) ev |= EPOLLIN;
    if (down_len > 0) ev |= EPOLLOUT;
    return ev;
  }
};

TunnelPump::TunnelPump() = default;

TunnelPump::~TunnelPump() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  if (wake_) {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_.get(), &one, sizeof one);
  }
  if (thread_.joinable()) thread_.join();
}

Status TunnelPump::startLocked() {
  if (thread_.joinable()) return Ok();
  epoll_ = UniqueFd(::epoll_create1(EPOLL_CLOEXEC));
  if (!epoll_) return Unexpected(MakeError<SyscallError>(errno, "epoll_create1"));
  wake_ = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake_) return Unexpected(MakeError<SyscallError>(errno, "eventfd"));
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = nullptr;
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wake_.get(), &ev) != 0)
    return Unexpected(MakeError<SyscallError>(errno, "epoll_ctl"));
  thread_ = std::thread([this] { run(); });
  return Ok();
}

namespace {

// A connected loopback TCP pair: {the caller's end, the pump's end}. The caller's end is left
// as a non-blocking connect leaves it, never confirmed by a second connect(): libcurl 7.88 calls
// connect() on the sockets it is handed even when told they are connected, and Linux answers that
// call with success only in this state (a socket pair or a confirmed socket gets EINVAL or
// EISCONN). Connections to the short-lived listener from anyone else are refused.
Result<std::pair<UniqueFd, UniqueFd>> loopbackPair() {
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener) return Unexpected(MakeError<SyscallError>(errno, "socket"));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener.get(), 4) != 0 ||
      ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return Unexpected(MakeError<SyscallError>(errno, "listen"));

  UniqueFd caller(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!caller) return Unexpected(MakeError<SyscallError>(errno, "socket"));
  if (::connect(caller.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 ||
      errno != EINPROGRESS)
    return Unexpected(MakeError<SyscallError>(errno == 0 ? EISCONN : errno, "connect"));
  sockaddr_in own{};
  len = sizeof own;
  if (::getsockname(caller.get(), reinterpret_cast<sockaddr*>(&own), &len) != 0)
    return Unexpected(MakeError<SyscallError>(errno, "getsockname"));

  for (;;) {
    sockaddr_in peer{};
    len = sizeof peer;
    UniqueFd accepted(
        ::accept4(listener.get(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC));
    if (!accepted) {
      if (errno == EINTR) continue;
      return Unexpected(MakeError<SyscallError>(errno, "accept"));
    }
    if (peer.sin_port != own.sin_port || peer.sin_addr.s_addr != own.sin_addr.s_addr) continue;
    pollfd p{caller.get(), POLLOUT, 0};
    if (::poll(&p, 1, 1000) != 1) return Unexpected(MakeError<SyscallError>(ETIMEDOUT, "connect"));
    int err = 0;
    len = sizeof err;
    ::getsockopt(caller.get(), SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return Unexpected(MakeError<SyscallError>(err, "connect"));
    const int one = 1;
    ::setsockopt(caller.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(accepted.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return std::pair(std::move(caller), std::move(accepted));
  }
}

}  // namespace

Result<UniqueFd> TunnelPump::Add(SslPtr ssl, UniqueFd net) {
  auto pair = loopbackPair();
  if (!pair) return Unexpected(pair.error());
  UniqueFd caller = std::move(pair->first);
  if (Status st = SetBlocking(caller.get(), true); !st) return Unexpected(st.error());
  auto tunnel = std::make_unique<Tunnel>();
  tunnel->ssl = std::move(ssl);
  tunnel->net = std::move(net);
  tunnel->local = std::move(pair->second);
  if (Status st = SetBlocking(tunnel->local.get(), false); !st) return Unexpected(st.error());
  if (Status st = SetBlocking(tunnel->net.get(), false); !st) return Unexpected(st.error());
  {
    std::lock_guard lock(mu_);
    if (Status st = startLocked(); !st) return Unexpected(st.error());
    incoming_.push_back(std::move(tunnel));
    ++active_;
  }
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_.get(), &one, sizeof one);
  return caller;
}

void TunnelPump::run() {
  std::unordered_map<Tunnel*, std::unique_ptr<Tunnel>> tunnels;
  const int ep = epoll_.get();

  auto arm = [ep](int fd, uint32_t& current, uint32_t wanted, Tunnel::Tag* tag) {
    // Registered from the start with no events, so that HUP and ERR are always reported.
    if (current == wanted) return;
    epoll_event ev{};
    ev.events = wanted;
    ev.data.ptr = tag;
    ::epoll_ctl(ep, EPOLL_CTL_MOD, fd, &ev);
    current = wanted;
  };
  auto settle = [&](Tunnel* t) {
    t->pump();
    if (t->finished()) {
      ::epoll_ctl(ep, EPOLL_CTL_DEL, t->local.get(), nullptr);
      if (!t->net_hup) ::epoll_ctl(ep, EPOLL_CTL_DEL, t->net.get(), nullptr);
      if (!t->broken) {
        ERR_clear_error();
        SSL_shutdown(t->ssl.get());  // best effort, never waited for
        ERR_clear_error();
      }
      tunnels.erase(t);
      --active_;
      return;
    }
    arm(t->net.get(), t->net_events, t->wantedNetEvents(), &t->net_tag);
    arm(t->local.get(), t->local_events, t->wantedLocalEvents(), &t->local_tag);
  };

  epoll_event events[64];
  for (;;) {
    const int n = ::epoll_wait(ep, events, 64, -1);
    if (n < 0 && errno != EINTR) break;
    for (int i = 0; i < n; ++i) {
      if (events[i].data.ptr == nullptr) {
        uint64_t count = 0;
        [[maybe_unused]] ssize_t r = ::read(wake_.get(), &count, sizeof count);
        std::vector<std::unique_ptr<Tunnel>> fresh;
        {
          std::lock_guard lock(mu_);
          if (stopping_) {
            active_ -= tunnels.size() + incoming_.size();
            return;  // `tunnels` and `incoming_` close their connections as they go
          }
          fresh.swap(incoming_);
        }
        for (auto& t : fresh) {
          epoll_event ev{};
          ev.data.ptr = &t->net_tag;
          ::epoll_ctl(ep, EPOLL_CTL_ADD, t->net.get(), &ev);
          ev.data.ptr = &t->local_tag;
          ::epoll_ctl(ep, EPOLL_CTL_ADD, t->local.get(), &ev);
          Tunnel* raw = t.get();
          tunnels.emplace(raw, std::move(t));
          settle(raw);
        }
        continue;
      }
      auto* tag = static_cast<Tunnel::Tag*>(events[i].data.ptr);
      Tunnel* t = tag->tunnel;
      if (!tunnels.contains(t)) continue;  // ended earlier in this batch
      const bool hangup = (events[i].events & (EPOLLHUP | EPOLLERR)) != 0;
      if (hangup && !tag->net) {
        t->broken = true;  // the transport closed its end: nothing is left to deliver
      } else if (hangup && !t->net_hup) {
        // Level-triggered HUP would fire forever; what is still buffered is read without waiting.
        ::epoll_ctl(ep, EPOLL_CTL_DEL, t->net.get(), nullptr);
        t->net_hup = true;
      }
      settle(t);
    }
  }
}

}  // namespace cv::proxy::internal
