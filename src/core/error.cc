/*
 * Builds error nodes, gives them their text and searches them. An Error wraps a shared node that
 * supplies its text through Describe() and its causes through Causes(), and Is() descends through
 * those causes looking for a target. Wrapped errors freeze their text at construction, whereas
 * joined, network and URL errors compose it from their causes on request. Sentinels are single
 * static objects, so Is() can recognise them by address however deeply they are wrapped.
 */
#include "core/error.h"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core/strings.h"

namespace cv {

namespace {

// A node whose text is fixed at construction; the causes (if any) stay reachable for Is/As.
class TextError final : public ErrorKind {
 public:
  TextError(std::string text, std::vector<Error> causes)
      : text_(std::move(text)), causes_(std::move(causes)) {}
  std::string Describe() const override { return text_; }
  std::span<const Error> Causes() const override { return causes_; }

 private:
  std::string text_;
  std::vector<Error> causes_;
};

// Describe() puts newlines only between members, so "a" and "b" give "a\nb" and an empty list
// gives "".
class JoinError final : public ErrorKind {
 public:
  explicit JoinError(std::vector<Error> errors) : errors_(std::move(errors)) {}
  std::string Describe() const override {
    std::string text;
    for (size_t i = 0; i < errors_.size(); ++i) {
      if (i > 0) text += '\n';
      text += errors_[i].Text();
    }
    return text;
  }
  std::span<const Error> Causes() const override { return errors_; }

 private:
  std::vector<Error> errors_;
};

// A fixed-text sentinel; time-outs report Timeout() so callers that ask the network-style
// question get the answer Go's net.Error gives.
class SentinelError final : public ErrorKind {
 public:
  // Keeps the pointer without copying, so the text must outlive the error; the sentinels below
  // pass string literals.
  SentinelError(const char* text, bool timeout) : text_(text), timeout_(timeout) {}
  std::string Describe() const override { return text_; }
  bool Timeout() const override { return timeout_; }

 private:
  const char* text_;
  bool timeout_;
};

Error makeSentinel(const char* text, bool timeout) {
  return Error(std::make_shared<const SentinelError>(text, timeout));
}

// Searches depth first: one cause's whole subtree is tried before the next cause, and the first
// match ends the search.
bool isInChain(const Error& err, const ErrorKind& target) {
  const ErrorKind& node = err.Kind();
  // Identity comes first, so two errors with equal text are still different unless the node's
  // Matches() accepts the target.
  if (&node == &target || node.Matches(target)) return true;
  for (const Error& cause : err.Unwrap()) {
    if (isInChain(cause, target)) return true;
  }
  return false;
}

// Errno text as Go's syscall package prints it: the C library's message with a lower-case
// first letter ("connection refused"), which is how Go's own table was derived.
std::string errnoText(int errno_value) {
  const char* desc = strerrordesc_np(errno_value);
  if (desc == nullptr) return fmt::format("errno {}", errno_value);
  std::string text(desc);
  // The second-letter test leaves leading acronyms alone: "Connection refused" becomes "connection
  // refused", but a text starting with "RPC" keeps its capitals.
  if (text.size() >= 2 && text[0] >= 'A' && text[0] <= 'Z' && !(text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

const char* grpcCodeName(int code) {
  static constexpr const char* kNames[] = {
      "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated"};
  // Valid codes are 0 to 16; anything else, such as -1 or 17, yields null and the caller prints
  // the number.
  if (code < 0 || code >= static_cast<int>(std::size(kNames))) return nullptr;
  return kNames[code];
}

}  // namespace

Error::Error(std::string text)
    : node_(std::make_shared<const TextError>(std::move(text), std::vector<Error>{})) {}

Error NewError(std::string text) {
  return Error(std::move(text));
}

Error Wrap(std::string_view prefix, Error cause) {
  std::string text(prefix);
  // No separator is added, so the prefix must bring its own, as in "read: ". The cause's text is
  // taken here, before the cause is moved into the new node.
  text += cause.Text();
  return Error(
      std::make_shared<const TextError>(std::move(text), std::vector<Error>{std::move(cause)}));
}

Error WrapWithText(std::string text, std::vector<Error> causes) {
  return Error(std::make_shared<const TextError>(std::move(text), std::move(causes)));
}

Error Join(std::vector<Error> errors) {
  return Error(std::make_shared<const JoinError>(std::move(errors)));
}

bool Is(const Error& err, const Error& target) {
  return isInChain(err, target.Kind());
}

// Every call returns the same node, which the identity test in isInChain() relies on; a fresh node
// per call would never match an earlier one.
const Error& Canceled() {
  static const Error e = makeSentinel("context canceled", false);
  return e;
}
const Error& DeadlineExceeded() {
  static const Error e = makeSentinel("context deadline exceeded", true);
  return e;
}
const Error& Eof() {
  static const Error e = makeSentinel("EOF", false);
  return e;
}
const Error& UnexpectedEof() {
  static const Error e = makeSentinel("unexpected EOF", false);
  return e;
}
const Error& IoTimeout() {
  static const Error e = makeSentinel("i/o timeout", true);
  return e;
}

std::string SyscallError::Describe() const {
  if (syscall.empty()) return errnoText(errno_value);
  return syscall + ": " + errnoText(errno_value);
}

// Only the errno counts: the same errno from two different system calls matches, whatever the
// syscall names.
bool SyscallError::Matches(const ErrorKind& target) const {
  const auto* other = dynamic_cast<const SyscallError*>(&target);
  return other != nullptr && other->errno_value == errno_value;
}

bool SyscallError::Timeout() const {
  return errno_value == EAGAIN || errno_value == EWOULDBLOCK || errno_value == ETIMEDOUT;
}

std::string NetError::Describe() const {
  std::string text = op;
  if (!net.empty()) {
    text += ' ';
    text += net;
  }
  if (!addr.empty()) {
    text += ' ';
    text += addr;
  }
  if (!cause.empty()) {
    text += ": ";
    text += cause.front().Text();
  }
  return text;
}

// The error's own flag decides first; otherwise the question passes to the first cause, and with
// no cause the answer is false.
bool NetError::Timeout() const {
  if (timeout) return true;
  return !cause.empty() && cause.front().Kind().Timeout();
}

std::string DnsError::Describe() const {
  return "lookup " + name + ": " + message;
}

std::string UrlError::Describe() const {
  std::string text = op + " " + Quote(url);
  if (!cause.empty()) {
    text += ": ";
    text += cause.front().Text();
  }
  return text;
}

bool UrlError::Timeout() const {
  return !cause.empty() && cause.front().Kind().Timeout();
}

std::string GrpcStatusError::Describe() const {
  if (const char* name = grpcCodeName(code)) {
    return fmt::format("rpc error: code = {} desc = {}", name, message);
  }
  // An unnamed code stays visible as a number, so 17 prints as "Code(17)".
  return fmt::format("rpc error: code = Code({}) desc = {}", code, message);
}

}  // namespace cv
