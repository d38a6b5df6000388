#include "proxy/tunnel_pump_internal.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>

#include <cerrno>
#include <unordered_map>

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

Result<UniqueFd> TunnelPump::Add(SslPtr ssl, UniqueFd net) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
    return Unexpected(MakeError<SyscallError>(errno, "socketpair"));
  UniqueFd caller(pair[0]);
  auto tunnel = std::make_unique<Tunnel>();
  tunnel->ssl = std::move(ssl);
  tunnel->net = std::move(net);
  tunnel->local = UniqueFd(pair[1]);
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
