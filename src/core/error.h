// Errors as values: a cheap, immutable error with a cause chain, and the kinds that callers branch
// on. An Error is a shared pointer to an immutable node, so it may be copied and shared between
// threads freely. Is/As walk the whole chain depth first, in cause order.
#pragma once

#include <expected>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cv {

class Error;

// The node behind an Error. A kind of error is a subclass; callers find it with As<Kind>().
class ErrorKind {
 public:
  virtual ~ErrorKind() = default;
  // The full text of this link, including the text of its causes where it shows them.
  virtual std::string Describe() const = 0;
  // Direct causes; empty for a leaf.
  virtual std::span<const Error> Causes() const { return {}; }
  // For Is(): true when this node counts as `target`. The default is identity; kinds that match
  // by value (an error source, an errno) override it.
  virtual bool Matches(const ErrorKind& target) const { return this == &target; }
  // Network-style time-out report (Go's net.Error Timeout()).
  virtual bool Timeout() const { return false; }
};

class [[nodiscard]] Error {
 public:
  // A plain message error.
  explicit Error(std::string text);
  explicit Error(std::shared_ptr<const ErrorKind> node) : node_(std::move(node)) {}

  std::string Text() const { return node_->Describe(); }
  std::span<const Error> Unwrap() const { return node_->Causes(); }
  const ErrorKind& Kind() const { return *node_; }
  const ErrorKind* get() const { return node_.get(); }

  // Same node (identity), not same text.
  bool operator==(const Error& other) const { return node_ == other.node_; }

 private:
  std::shared_ptr<const ErrorKind> node_;
};

// Result<T> is the return type of every fallible function; Status is Result<void>. It is
// std::expected under its own name only so that the compiler warns when one is dropped: an error
// ignored by accident is a fault no test sees. IgnoreError below says it on purpose.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using Base = std::expected<T, Error>;

 public:
  using Base::Base;
  constexpr Result() = default;
  // What the standard's own operations return (transform, a copy of the base) converts back.
  // and_then and or_else take callables that return std::expected, not Result.
  constexpr Result(const Base& other) : Base(other) {}
  constexpr Result(Base&& other) : Base(std::move(other)) {}
};
using Status = Result<void>;

inline std::unexpected<Error> Unexpected(Error e) {
  return std::unexpected<Error>(std::move(e));
}
inline Status Ok() {
  return {};
}

// A plain error with the given text.
[[nodiscard]] Error NewError(std::string text);
// "prefix" + cause text, with the cause reachable (Go's fmt.Errorf("prefix%w", cause)).
[[nodiscard]] Error Wrap(std::string_view prefix, Error cause);
// An error whose full text is given and whose causes stay reachable: for "%w" in the middle of a
// message, or several %w at once.
[[nodiscard]] Error WrapWithText(std::string text, std::vector<Error> causes);
// Several errors at once; the text is the causes' texts joined by "\n" (Go's errors.Join).
[[nodiscard]] Error Join(std::vector<Error> errors);

// Kinds are polymorphic, hence not aggregates: each kind has a constructor taking its fields in
// declaration order (a default constructor too), and MakeError forwards to it.
template <class Kind, class... A>
[[nodiscard]] Error MakeError(A&&... fields) {
  return Error(
      std::shared_ptr<const ErrorKind>(std::make_shared<const Kind>(std::forward<A>(fields)...)));
}

// True when any node in the chain of err is `target` or matches it.
[[nodiscard]] bool Is(const Error& err, const Error& target);

namespace detail {
template <class F>
const ErrorKind* findInChain(const Error& err, const F& pred) {
  if (pred(err.Kind())) return err.get();
  for (const Error& cause : err.Unwrap()) {
    if (const ErrorKind* found = findInChain(cause, pred)) return found;
  }
  return nullptr;
}
}  // namespace detail

// The first node of the chain (depth first) that is a Kind, or nullptr.
template <class Kind>
const Kind* As(const Error& err) {
  return static_cast<const Kind*>(detail::findInChain(
      err, [](const ErrorKind& k) { return dynamic_cast<const Kind*>(&k) != nullptr; }));
}

// Sentinels of call contexts, with Go's texts.
const Error& Canceled();          // "context canceled"
const Error& DeadlineExceeded();  // "context deadline exceeded"
// End of stream sentinels: "EOF" and "unexpected EOF".
const Error& Eof();
const Error& UnexpectedEof();

// A deliberate drop of an error, greppable, with the reason next to it.
inline void IgnoreError(const Status&, std::string_view /*reason*/) {}

// A broken invariant in our own code (wrong cell kind, index out of range, duplicate metric...).
// Never used for bad input.
class ProgrammingError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// ---- Kinds shared across modules (network, TLS, URL, HTTP, gRPC) ----

// A system-call error number (ECONNREFUSED, EACCES...).
struct SyscallError : ErrorKind {
  SyscallError() = default;
  explicit SyscallError(int errno_value, std::string syscall = {})
      : errno_value(errno_value), syscall(std::move(syscall)) {}
  int errno_value = 0;
  std::string syscall;  // may be empty
  std::string Describe() const override;
  bool Matches(const ErrorKind& target) const override;
  bool Timeout() const override;
};

// A failed network operation ("dial", "read", "write") with its inner cause.
struct NetError : ErrorKind {
  NetError() = default;
  NetError(std::string op, std::string net, std::string addr, std::vector<Error> cause,
           bool timeout = false)
      : op(std::move(op)),
        net(std::move(net)),
        addr(std::move(addr)),
        cause(std::move(cause)),
        timeout(timeout) {}
  std::string op;
  std::string net;           // "tcp", "unix"
  std::string addr;          // remote address, may be empty
  std::vector<Error> cause;  // exactly one
  bool timeout = false;
  std::string Describe() const override;
  std::span<const Error> Causes() const override { return cause; }
  bool Timeout() const override;
};

// Name resolution failed.
struct DnsError : ErrorKind {
  DnsError() = default;
  DnsError(std::string name, std::string message, bool not_found, bool timeout = false)
      : name(std::move(name)),
        message(std::move(message)),
        not_found(not_found),
        timeout(timeout) {}
  std::string name;
  std::string message;  // "no such host"
  bool not_found = false;
  bool timeout = false;
  std::string Describe() const override;
  bool Timeout() const override { return timeout; }
};

// Certificate verification failed.
struct TlsVerifyError : ErrorKind {
  enum class Reason { UnknownAuthority, HostnameMismatch, InvalidCertificate, Verification };
  TlsVerifyError() = default;
  TlsVerifyError(Reason reason, std::string message)
      : reason(reason), message(std::move(message)) {}
  Reason reason = Reason::Verification;
  std::string message;
  std::string Describe() const override { return message; }
};

// A failed URL request (Go's url.Error): `Op "URL": cause`.
struct UrlError : ErrorKind {
  UrlError() = default;
  UrlError(std::string op, std::string url, std::vector<Error> cause)
      : op(std::move(op)), url(std::move(url)), cause(std::move(cause)) {}
  std::string op;  // "Get", "Post"
  std::string url;
  std::vector<Error> cause;  // exactly one
  std::string Describe() const override;
  std::span<const Error> Causes() const override { return cause; }
  bool Timeout() const override;
};

// A time-out of network I/O ("i/o timeout").
const Error& IoTimeout();

// A gRPC status carried as an error.
struct GrpcStatusError : ErrorKind {
  GrpcStatusError() = default;
  GrpcStatusError(int code, std::string message, std::string details = {})
      : code(code), message(std::move(message)), details(std::move(details)) {}
  int code = 0;
  std::string message;
  std::string details;  // serialized google.rpc.Status details, may be empty
  std::string Describe() const override;
};

}  // namespace cv
