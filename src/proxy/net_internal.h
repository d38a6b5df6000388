// Socket and TLS plumbing of the proxy dialer: descriptors that close themselves, waiting on a
// descriptor under a context and a deadline, TCP connects, and the byte streams (plain or TLS)
// over which the SOCKS5 exchange runs. Each object belongs to one dial on one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <openssl/ssl.h>

#include "core/context.h"
#include "core/error.h"

namespace cv::proxy::internal {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  ~UniqueFd();
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};
using SslPtr = std::unique_ptr<SSL, SslFree>;
struct SslCtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
using SslCtxPtr = std::shared_ptr<SSL_CTX>;

// The end of a dial: the caller's context, and the dial's own time limit if any.
struct DialLimits {
  const Context& ctx;
  std::optional<Context::Clock::time_point> deadline;
};

// Waits until `fd` is ready for `events` (POLLIN, POLLOUT). Fails with Canceled() when the
// context is cancelled and IoTimeout() when the context's or the dial's deadline passes.
Status WaitFd(int fd, short events, const DialLimits& limits);

// "host:port" or "[v6]:port" into its parts; fails with Go's AddrError texts.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address);

// A TCP connection to `address` (resolved here), with keep-alive probes every `keep_alive`
// (0: 15 s, negative: off). Errors read "dial tcp <addr>: ..." as a NetError.
Result<UniqueFd> ConnectTCP(std::string_view address, std::chrono::nanoseconds keep_alive,
                            const DialLimits& limits);

Status SetBlocking(int fd, bool blocking);

// A BIO over a socket that never raises SIGPIPE (the process does not ignore it).
BIO* NewNoSignalSocketBio(int fd);

// The "remote error: tls: ..." or "tls: ..." text of the OpenSSL error queue (which it clears).
Error TlsQueueError(std::string_view fallback);

// The byte stream of the SOCKS5 exchange. Reads and writes wait as the limits allow.
class Stream {
 public:
  virtual ~Stream() = default;
  virtual Status WriteAll(std::string_view data) = 0;
  // Fails with Eof() when nothing could be read and UnexpectedEof() when part of it could.
  virtual Status ReadFull(std::span<uint8_t> out) = 0;
};

class PlainStream final : public Stream {
 public:
  PlainStream(int fd, std::string remote, const DialLimits& limits)
      : fd_(fd), remote_(std::move(remote)), limits_(limits) {}
  Status WriteAll(std::string_view data) override;
  Status ReadFull(std::span<uint8_t> out) override;

 private:
  int fd_;
  std::string remote_;
  const DialLimits& limits_;
};

class TlsStream final : public Stream {
 public:
  // `server_name`: the name the proxy's certificate must carry, for the error text.
  TlsStream(SSL* ssl, int fd, std::string remote, std::string server_name, const DialLimits& limits)
      : ssl_(ssl),
        fd_(fd),
        remote_(std::move(remote)),
        server_name_(std::move(server_name)),
        limits_(limits) {}
  // Fails with a TlsVerifyError when the proxy's certificate does not verify.
  Status Handshake();
  Status WriteAll(std::string_view data) override;
  Status ReadFull(std::span<uint8_t> out) override;

 private:
  // Waits for what OpenSSL asked for, or turns the failure into an error.
  Status retryOrFail(int ret, const char* op, size_t done);
  // The proxy's TLS alert, when one has arrived unread.
  std::optional<Error> pendingAlert();

  SSL* ssl_;
  int fd_;
  std::string remote_;
  std::string server_name_;
  const DialLimits& limits_;
};

}  // namespace cv::proxy::internal
