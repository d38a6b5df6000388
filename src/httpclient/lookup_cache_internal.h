// A small text-keyed map for values that every request needs and that change only when a new
// key first appears (metric series per endpoint, per status code). Reads take no lock and touch no
// shared counter, so many threads hitting the same key do not bounce a cache line between cores;
// an insert takes a lock. Entries live as long as the cache.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace cv::httpclient::internal {

template <class V>
class LookupCache {
 public:
  // Keys are outside input in the end (status codes, endpoints): bounded, so that a flood of new
  // ones cannot grow the list without end. Past the bound, Find returns null.
  static constexpr size_t kMaxEntries = 64;

  LookupCache() = default;
  LookupCache(const LookupCache&) = delete;
  LookupCache& operator=(const LookupCache&) = delete;
  ~LookupCache() {
    for (Node* n = head_.load(std::memory_order_relaxed); n != nullptr;)
      delete std::exchange(n, n->next);
  }

  // The value for `key`, made by `make()` on first use; null once the cache is full and the key
  // is new (the caller then does without the cache).
  template <class Make>
  const V* Find(std::string_view key, Make&& make) {
    if (const V* v = scan(head_.load(std::memory_order_acquire), key)) return v;
    std::lock_guard lock(mu_);
    Node* head = head_.load(std::memory_order_relaxed);
    if (const V* v = scan(head, key)) return v;
    if (size_ >= kMaxEntries) return nullptr;
    auto* node = new Node{std::string(key), make(), head};
    head_.store(node, std::memory_order_release);
    ++size_;
    return &node->value;
  }

 private:
  struct Node {
    std::string key;
    V value;
    Node* next;
  };
  static const V* scan(const Node* n, std::string_view key) {
    for (; n != nullptr; n = n->next)
      if (n->key == key) return &n->value;
    return nullptr;
  }

  std::atomic<Node*> head_{nullptr};
  std::mutex mu_;
  size_t size_ = 0;  // guarded by mu_
};

}  // namespace cv::httpclient::internal
