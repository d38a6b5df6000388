#include "core/context.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace cv {

namespace detail {

// The cancellation of one WithCancel/WithDeadline context and of everything below it. Children
// are held weakly, so a finished child call costs its parent nothing but a pruned list slot.
struct CancelState {
  std::mutex mu;
  std::condition_variable cv;
  bool cancelled = false;  // guarded by mu
  // When the cancel happened: a deadline that had passed by then still wins (Err() keeps
  // reporting what ended the context first).
  Context::Clock::time_point cancelled_at;              // guarded by mu
  std::vector<std::weak_ptr<CancelState>> children;     // guarded by mu
  size_t prune_at = 8;                                  // guarded by mu
  std::map<uint64_t, std::function<void()>> callbacks;  // guarded by mu
  std::atomic<bool> cancelled_flag{false};              // lock-free fast path for Done()

  void Cancel(Context::Clock::time_point at) {
    std::vector<std::weak_ptr<CancelState>> to_cancel;
    std::map<uint64_t, std::function<void()>> to_run;
    {
      std::lock_guard lock(mu);
      if (cancelled) return;
      cancelled = true;
      cancelled_at = at;
      cancelled_flag.store(true, std::memory_order_release);
      to_cancel.swap(children);
      to_run.swap(callbacks);
    }
    cv.notify_all();
    // Outside the lock: a callback may itself cancel or register on this context.
    for (auto& [id, callback] : to_run) callback();
    for (auto& weak : to_cancel) {
      if (auto child = weak.lock()) child->Cancel(at);
    }
  }

  // Registers a child; a child of an already cancelled state starts cancelled.
  void AddChild(const std::shared_ptr<CancelState>& child) {
    std::optional<Context::Clock::time_point> at;
    {
      std::lock_guard lock(mu);
      if (cancelled) {
        at = cancelled_at;
      } else {
        if (children.size() >= prune_at) {
          std::erase_if(children, [](const auto& w) { return w.expired(); });
          prune_at = std::max<size_t>(8, children.size() * 2);
        }
        children.push_back(child);
      }
    }
    if (at) child->Cancel(*at);
  }

  std::optional<Context::Clock::time_point> CancelledAt() {
    if (!cancelled_flag.load(std::memory_order_acquire)) return std::nullopt;
    std::lock_guard lock(mu);
    return cancelled_at;
  }
};

// One polled end-of-call source, linked to the probes of the enclosing contexts.
struct ProbeNode {
  std::function<bool()> probe;
  std::shared_ptr<const ProbeNode> parent;
};

// One link of the chain. Besides its own value, each node caches what governs its cancellation
// (nearest cancel state, effective deadline, probes) so Done() never walks the chain.
struct ContextNode {
  std::shared_ptr<const ContextNode> parent;
  const std::type_info* key = nullptr;
  std::shared_ptr<const void> value;
  std::shared_ptr<CancelState> cancel;
  std::optional<Context::Clock::time_point> deadline;
  std::shared_ptr<const ProbeNode> probes;
};

}  // namespace detail

namespace {

using detail::CancelState;
using detail::ContextNode;

std::atomic<uint64_t> next_callback_id{1};

std::shared_ptr<ContextNode> childOf(const std::shared_ptr<const ContextNode>& parent) {
  auto node = std::make_shared<ContextNode>();
  node->parent = parent;
  if (parent) {
    node->cancel = parent->cancel;
    node->deadline = parent->deadline;
    node->probes = parent->probes;
  }
  return node;
}

// Gives `node` a cancel state of its own, linked below the one it inherited.
std::shared_ptr<CancelState> cancelStateUnder(ContextNode& node) {
  auto state = std::make_shared<CancelState>();
  if (node.cancel) node.cancel->AddChild(state);
  node.cancel = state;
  return state;
}

bool probesReportEnd(const detail::ProbeNode* p) {
  for (; p != nullptr; p = p->parent.get()) {
    if (p->probe()) return true;
  }
  return false;
}

}  // namespace

void CancelFunc::operator()() const {
  if (state_) state_->Cancel(Context::Clock::now());
}

Context Context::Background() {
  static const std::shared_ptr<const ContextNode> root = std::make_shared<const ContextNode>();
  return Context(root);
}

Context Context::withValue(const std::type_info* key, std::shared_ptr<const void> value) const {
  auto node = childOf(node_);
  node->key = key;
  node->value = std::move(value);
  return Context(std::move(node));
}

const void* Context::value(const std::type_info* key) const {
  for (const ContextNode* n = node_.get(); n != nullptr; n = n->parent.get()) {
    if (n->key != nullptr && *n->key == *key) return n->value.get();
  }
  return nullptr;
}

std::pair<Context, CancelFunc> Context::WithCancel() const {
  auto node = childOf(node_);
  auto state = cancelStateUnder(*node);
  return {Context(std::move(node)), CancelFunc(std::move(state))};
}

std::pair<Context, CancelFunc> Context::WithDeadline(Clock::time_point deadline) const {
  auto node = childOf(node_);
  auto state = cancelStateUnder(*node);
  if (!node->deadline || deadline < *node->deadline) node->deadline = deadline;
  return {Context(std::move(node)), CancelFunc(std::move(state))};
}

Context Context::WithCancelProbe(std::function<bool()> probe) const {
  auto node = childOf(node_);
  node->probes =
      std::make_shared<const detail::ProbeNode>(detail::ProbeNode{std::move(probe), node->probes});
  return Context(std::move(node));
}

Context Context::WithoutCancel() const {
  auto node = std::make_shared<ContextNode>();
  node->parent = node_;
  return Context(std::move(node));
}

bool Context::Done() const {
  return !Err().has_value();
}

Status Context::Err() const {
  const ContextNode& n = *node_;
  if (n.cancel) {
    if (auto at = n.cancel->CancelledAt()) {
      if (n.deadline && *n.deadline <= *at) return Unexpected(DeadlineExceeded());
      return Unexpected(Canceled());
    }
  }
  if (n.deadline && Clock::now() >= *n.deadline) return Unexpected(DeadlineExceeded());
  if (probesReportEnd(n.probes.get())) return Unexpected(Canceled());
  return Ok();
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  return node_->deadline;
}

bool Context::WaitFor(Clock::duration timeout) const {
  // Probes and deadlines do not signal; a bounded nap keeps their detection within 5 ms.
  constexpr auto kRecheck = std::chrono::milliseconds(5);
  const auto end = Clock::now() + timeout;
  CancelState* state = node_->cancel.get();
  while (true) {
    if (Done()) return true;
    const auto now = Clock::now();
    if (now >= end) return false;
    auto wake = std::min(end, now + kRecheck);
    if (!node_->probes) {
      wake = end;
      if (node_->deadline) wake = std::min(wake, *node_->deadline);
    }
    if (state == nullptr) {
      std::this_thread::sleep_until(wake);
      continue;
    }
    std::unique_lock lock(state->mu);
    state->cv.wait_until(lock, wake, [state] { return state->cancelled; });
  }
}

uint64_t Context::OnCancel(std::function<void()> callback) const {
  CancelState* state = node_->cancel.get();
  if (state == nullptr) return 0;  // never cancelled through a CancelFunc
  const uint64_t id = next_callback_id.fetch_add(1, std::memory_order_relaxed);
  {
    std::lock_guard lock(state->mu);
    if (!state->cancelled) {
      state->callbacks.emplace(id, std::move(callback));
      return id;
    }
  }
  callback();
  return id;
}

void Context::RemoveOnCancel(uint64_t id) const {
  CancelState* state = node_->cancel.get();
  if (state == nullptr || id == 0) return;
  std::lock_guard lock(state->mu);
  state->callbacks.erase(id);
}

}  // namespace cv
