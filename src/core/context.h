// The call context: an immutable, cheap-to-copy chain of typed values plus cancellation and a
// deadline. Copies share state; a Context may be used from many threads at once. Nothing
// long-lived should keep one beyond the call it belongs to.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <typeinfo>
#include <utility>

#include "core/error.h"

namespace cv {

namespace detail {
struct ContextNode;
struct CancelState;
}  // namespace detail

class Context;

// Cancels the context it came from (and its descendants). Safe to call more than once and from any
// thread; copies cancel the same context.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const;

 private:
  friend class Context;
  explicit CancelFunc(std::shared_ptr<detail::CancelState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::CancelState> state_;
};

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The root: no values, never cancelled, no deadline.
  static Context Background();

  // A key is a type with `using Type = ...;`, owned by the module whose value it carries.
  template <class Key>
  [[nodiscard]] Context WithValue(typename Key::Type value) const {
    return withValue(&typeid(Key), std::make_shared<const typename Key::Type>(std::move(value)));
  }
  // The nearest value for Key, or nullptr when unset. Valid while any copy of this context lives.
  template <class Key>
  const typename Key::Type* Value() const {
    return static_cast<const typename Key::Type*>(value(&typeid(Key)));
  }

  // A child that is cancelled by the returned function or when this context ends.
  [[nodiscard]] std::pair<Context, CancelFunc> WithCancel() const;
  // A child that ends at `deadline` (or earlier if this context ends first).
  [[nodiscard]] std::pair<Context, CancelFunc> WithDeadline(Clock::time_point deadline) const;
  [[nodiscard]] std::pair<Context, CancelFunc> WithTimeout(Clock::duration timeout) const {
    return WithDeadline(Clock::now() + timeout);
  }
  // A child that also counts as done when `probe` returns true (for sources that can only be
  // polled, such as a gRPC server call). The probe must be cheap and thread-safe.
  [[nodiscard]] Context WithCancelProbe(std::function<bool()> probe) const;
  // A child with the values of this context but none of its cancellation or deadline.
  [[nodiscard]] Context WithoutCancel() const;

  // True once cancelled, past the deadline, or a probe reports the end.
  bool Done() const;
  // Ok() while not done; else Canceled() or DeadlineExceeded(), unchanged so Is() holds.
  Status Err() const;
  // The nearest deadline, if any.
  std::optional<Clock::time_point> Deadline() const;
  // Blocks until done or until `timeout` passed; returns Done(). Polls probes every few ms.
  bool WaitFor(Clock::duration timeout) const;

  // Runs `callback` once when this context is cancelled through a CancelFunc (its own or an
  // ancestor's), or at once if that has already happened. Deadlines and probes do not fire
  // callbacks: code that must react to them polls Done(). Returns an id for RemoveOnCancel.
  uint64_t OnCancel(std::function<void()> callback) const;
  void RemoveOnCancel(uint64_t id) const;

 private:
  explicit Context(std::shared_ptr<const detail::ContextNode> node) : node_(std::move(node)) {}
  Context withValue(const std::type_info* key, std::shared_ptr<const void> value) const;
  const void* value(const std::type_info* key) const;

  std::shared_ptr<const detail::ContextNode> node_;
};

}  // namespace cv
