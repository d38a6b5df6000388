#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <unistd.h>
#include <vector>

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include "proxy/net_internal.h"
#include "proxy/tls_errors.h"

namespace cv::proxy::internal {

using namespace std::chrono_literals;

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // Moving an object onto itself must not close the descriptor it holds.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

// Short enough that a cancelled call lets go of its thread promptly; deadlines are exact.
constexpr auto kPollSlice = 50ms;

Error addrError(std::string_view address, std::string_view message) {
  return NewError(fmt::format("address {}: {}", address, message));
}

std::string formatAddr(const sockaddr* sa) {
  char ip[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, ip, sizeof ip);
    return fmt::format("[{}]:{}", ip, ntohs(in6->sin6_port));
  }
  const auto* in4 = reinterpret_cast<const sockaddr_in*>(sa);
  ::inet_ntop(AF_INET, &in4->sin_addr, ip, sizeof ip);
  return fmt::format("{}:{}", ip, ntohs(in4->sin_port));
}

void setKeepAlive(int fd, std::chrono::nanoseconds keep_alive) {
  // A negative value leaves the socket's default in place. Otherwise whole seconds count, with a
  // floor of 1 because the kernel refuses 0: 500 ms becomes 1 and 2.9 s becomes 2.
  if (keep_alive < 0ns) return;
  // Like the host's dialer: 0 means the usual 15 s probe interval.
  const int secs = keep_alive == 0ns ? 15 : std::max(1, static_cast<int>(keep_alive / 1s));
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

// The wait failure of a connect, in the host dialer's words.
Error connectWaitError(const Error& wait_error, const std::string& addr) {
  if (Is(wait_error, Canceled()))
    return MakeError<NetError>(
        "dial", "tcp", addr,
        std::vector<Error>{WrapWithText("operation was canceled", {Canceled()})});
  return MakeError<NetError>("dial", "tcp", addr, std::vector<Error>{IoTimeout()}, true);
}

// The wait failure of a read or write: a cancellation stays the context's own error.
Error ioWaitError(const Error& wait_error, const char* op, const std::string& remote) {
  if (Is(wait_error, Canceled())) return wait_error;
  return MakeError<NetError>(op, "tcp", remote, std::vector<Error>{IoTimeout()}, true);
}

Error ioError(const char* op, const std::string& remote, int errno_value) {
  return MakeError<NetError>(op, "tcp", remote,
                             std::vector<Error>{MakeError<SyscallError>(errno_value, op)});
}

Error endOfStream(size_t done) {
  return done == 0 ? Eof() : UnexpectedEof();
}

// --- a socket BIO that writes with MSG_NOSIGNAL ---

int bioFd(BIO* bio) {
  return static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
}

int bioWrite(BIO* bio, const char* data, int len) {
  BIO_clear_retry_flags(bio);
  const ssize_t n = ::send(bioFd(bio), data, static_cast<size_t>(len), MSG_NOSIGNAL);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
    BIO_set_retry_write(bio);
  return static_cast<int>(n);
}

int bioRead(BIO* bio, char* data, int len) {
  BIO_clear_retry_flags(bio);
  const ssize_t n = ::recv(bioFd(bio), data, static_cast<size_t>(len), 0);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(bio);
  return static_cast<int>(n);
}

int bioPuts(BIO* bio, const char* text) {
  return bioWrite(bio, text, static_cast<int>(std::strlen(text)));
}

long bioCtrl(BIO* bio, int cmd, long, void* ptr) {
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      // OpenSSL flushes its BIO during the handshake and takes 0 as a failure. Nothing is buffered
      // here, so success is the whole answer.
      return 1;
    case BIO_C_GET_FD:
      if (ptr != nullptr) *static_cast<int*>(ptr) = bioFd(bio);
      return bioFd(bio);
    // BIO_CTRL_EOF gets 0 here too, so a close without a TLS shutdown shows up as
    // SSL_ERROR_SYSCALL with errno 0, which retryOrFail reads as the end of the stream.
    default:
      return 0;
  }
}

int bioCreate(BIO* bio) {
  BIO_set_init(bio, 0);
  return 1;
}

const BIO_METHOD* noSignalMethod() {
  // Built once and kept for the life of the process.
  static const BIO_METHOD* method = [] {
    // No destroy callback is set: freeing the BIO leaves the descriptor open for its owner.
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
                                 "cv nosignal socket");
    BIO_meth_set_write(m, bioWrite);
    BIO_meth_set_read(m, bioRead);
    BIO_meth_set_puts(m, bioPuts);
    BIO_meth_set_ctrl(m, bioCtrl);
    BIO_meth_set_create(m, bioCreate);
    return m;
  }();
  return method;
}

}  // namespace

Status WaitFd(int fd, short events, const DialLimits& limits) {
  for (;;) {
    if (limits.ctx.Done()) {
      const Status err = limits.ctx.Err();
      return Unexpected(Is(err.error(), Canceled()) ? Canceled() : IoTimeout());
    }
    auto slice = std::chrono::duration_cast<std::chrono::milliseconds>(kPollSlice);
    const auto now = Context::Clock::now();
    // The nearest of the slice and the two deadlines bounds the poll. Rounding up matters: with
    // 0.3 ms left, truncation would give poll() a timeout of 0 and make the loop spin, while ceil
    // gives 1 ms.
    for (const auto& end : {limits.deadline, limits.ctx.Deadline()}) {
      if (!end) continue;
      if (*end <= now) return Unexpected(IoTimeout());
      slice = std::min(slice, std::chrono::ceil<std::chrono::milliseconds>(*end - now));
    }
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(slice.count()));
    // An error or hang-up on the descriptor also counts as ready; the caller's next socket call
    // then reports it.
    if (n > 0) return Ok();
    if (n < 0 && errno != EINTR) return Unexpected(MakeError<SyscallError>(errno, "poll"));
  }
}

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address) {
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos)
    return Unexpected(addrError(address, "missing port in address"));
  std::string_view host = address.substr(0, colon);
  const std::string_view port = address.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    if (host.back() != ']') return Unexpected(addrError(address, "missing ']' in address"));
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return Unexpected(addrError(address, "too many colons in address"));
  }
  return std::pair(std::string(host), std::string(port));
}

Status SetBlocking(int fd, bool blocking) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return Unexpected(MakeError<SyscallError>(errno, "fcntl"));
  const int want = blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK;
  if (want != flags && ::fcntl(fd, F_SETFL, want) < 0)
    return Unexpected(MakeError<SyscallError>(errno, "fcntl"));
  return Ok();
}

Result<UniqueFd> ConnectTCP(std::string_view address, std::chrono::nanoseconds keep_alive,
                            const DialLimits& limits) {
  auto parts = SplitHostPort(address);
  if (!parts)
    return Unexpected(MakeError<NetError>("dial", "tcp", "", std::vector<Error>{parts.error()}));
  const auto& [host, port] = *parts;

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) {
    const bool not_found = rc == EAI_NONAME || rc == EAI_NODATA;
    Error dns = MakeError<DnsError>(host, not_found ? "no such host" : ::gai_strerror(rc),
                                    not_found, rc == EAI_AGAIN);
    return Unexpected(MakeError<NetError>("dial", "tcp", "", std::vector<Error>{std::move(dns)}));
  }
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> list(found, ::freeaddrinfo);

  std::optional<Error> first_error;
  for (const addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
    const std::string addr = formatAddr(ai->ai_addr);
    UniqueFd fd(::socket(ai->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) {
      if (!first_error) first_error = ioError("dial", addr, errno);
      continue;
    }
    int err = 0;
    if (::connect(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0) {
      err = errno;
      if (err == EINPROGRESS) {
        if (Status st = WaitFd(fd.get(), POLLOUT, limits); !st)
          return Unexpected(connectWaitError(st.error(), addr));
        socklen_t len = sizeof err;
        ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
      }
    }
    if (err != 0) {
      if (!first_error)
        first_error = MakeError<NetError>(
            "dial", "tcp", addr, std::vector<Error>{MakeError<SyscallError>(err, "connect")});
      continue;
    }
    const int one = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setKeepAlive(fd.get(), keep_alive);
    return fd;
  }
  return Unexpected(
      first_error.value_or(NewError("dial tcp " + std::string(address) + ": no addresses")));
}

BIO* NewNoSignalSocketBio(int fd) {
  BIO* bio = BIO_new(noSignalMethod());
  if (bio == nullptr) return nullptr;
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
  BIO_set_init(bio, 1);
  return bio;
}

Error TlsQueueError(std::string_view fallback) {
  // The earliest queued error is used and the rest are dropped, so no stale entry can affect a
  // later SSL_get_error.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return NewError(std::string(fallback));
  const char* reason = ERR_reason_error_string(code);
  std::string text = reason != nullptr ? reason : std::string(fallback);
  if (auto alert = RemoteTlsAlert(text)) return *alert;
  return NewError("tls: " + text);
}

Status PlainStream::WriteAll(std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (Status st = WaitFd(fd_, POLLOUT, limits_); !st)
        return Unexpected(ioWaitError(st.error(), "write", remote_));
    } else if (errno != EINTR) {
      return Unexpected(ioError("write", remote_, errno));
    }
  }
  return Ok();
}

Status PlainStream::ReadFull(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::recv(fd_, out.data() + done, out.size() - done, 0);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n == 0) {
      return Unexpected(endOfStream(done));
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (Status st = WaitFd(fd_, POLLIN, limits_); !st)
        return Unexpected(ioWaitError(st.error(), "read", remote_));
    } else if (errno != EINTR) {
      return Unexpected(ioError("read", remote_, errno));
    }
  }
  return Ok();
}

Status TlsStream::retryOrFail(int ret, const char* op, size_t done) {
  // Saved first, because later calls may overwrite errno. The callers set it to 0 beforehand, so 0
  // here means that no system call reported a failure.
  const int saved_errno = errno;
  switch (SSL_get_error(ssl_, ret)) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE: {
      // The direction comes from OpenSSL, not from the operation: a write may have to wait for
      // incoming records. Ok() then tells the caller to repeat the same call.
      const short events = SSL_get_error(ssl_, ret) == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
      if (Status st = WaitFd(fd_, events, limits_); !st)
        return Unexpected(ioWaitError(st.error(), op, remote_));
      return Ok();
    }
    case SSL_ERROR_ZERO_RETURN:
      return Unexpected(endOfStream(done));
    case SSL_ERROR_SYSCALL:
      ERR_clear_error();
      if (saved_errno == 0 || saved_errno == EAGAIN) return Unexpected(endOfStream(done));
      return Unexpected(ioError(op, remote_, saved_errno));
    default: {
      // A rejected certificate fails the handshake with a general error; the verify result holds
      // the actual reason.
      const long verify = SSL_get_verify_result(ssl_);
      if (verify != X509_V_OK) {
        ERR_clear_error();
        return Unexpected(CertificateVerifyError(verify, server_name_));
      }
      return Unexpected(TlsQueueError("tls: handshake failure"));
    }
  }
}

Status TlsStream::Handshake() {
  for (;;) {
    // SSL_get_error also looks at the thread's error queue, so a leftover entry could turn a mere
    // wait into a failure.
    ERR_clear_error();
    errno = 0;
    const int ret = SSL_connect(ssl_);
    if (ret == 1) return Ok();
    if (Status st = retryOrFail(ret, "read", 0); !st) return st;
  }
}

Status TlsStream::WriteAll(std::string_view data) {
  while (!data.empty()) {
    ERR_clear_error();
    errno = 0;
    size_t n = 0;
    // After a wait the loop passes the same data again, as OpenSSL requires of a repeated write.
    const int ret = SSL_write_ex(ssl_, data.data(), data.size(), &n);
    if (ret == 1) {
      data.remove_prefix(n);
      continue;
    }
    if (Status st = retryOrFail(ret, "write", 0); !st) {
      // A proxy that refuses our certificate sends its alert and closes; the write then meets the
      // reset, but the alert, which says why, is still waiting to be read.
      if (As<NetError>(st.error()) != nullptr) {
        if (auto alert = pendingAlert()) return Unexpected(*alert);
      }
      return st;
    }
  }
  return Ok();
}

// Makes one attempt to read and, on a non-blocking descriptor, does not wait. TlsQueueError also
// yields errors raised on this side, so only text starting with "remote error: " counts as the
// alert.
std::optional<Error> TlsStream::pendingAlert() {
  ERR_clear_error();
  uint8_t byte = 0;
  size_t n = 0;
  const int ret = SSL_read_ex(ssl_, &byte, 1, &n);
  if (ret != 1 && SSL_get_error(ssl_, ret) == SSL_ERROR_SSL) {
    Error err = TlsQueueError("");
    if (err.Text().starts_with("remote error: ")) return err;
  }
  ERR_clear_error();
  return std::nullopt;
}

Status TlsStream::ReadFull(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    ERR_clear_error();
    errno = 0;
    size_t n = 0;
    const int ret = SSL_read_ex(ssl_, out.data() + done, out.size() - done, &n);
    if (ret == 1) {
      done += n;
      continue;
    }
    // Passing done lets a close become Eof() or UnexpectedEof(), depending on whether bytes have
    // already reached out.
    if (Status st = retryOrFail(ret, "read", done); !st) return st;
  }
  return Ok();
}

}  // namespace cv::proxy::internal
