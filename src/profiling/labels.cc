#include "profiling/labels.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <signal.h>

namespace cv::profiling {

namespace {

struct LabelsKey {
  using Type = LabelSet;
};

struct EncodedLabels {
  uint32_t size;
  char bytes[kMaxThreadLabelBytes];
};

// Two buffers so that the signal handler, which may interrupt SetThreadLabels on this very
// thread, always sees a complete set: the writer fills the idle buffer and then flips `active`.
// Trivial type and initial-exec model: reading it from a signal handler never allocates and
// never calls into the dynamic linker.
struct ThreadLabelState {
  EncodedLabels buffers[2];
  volatile sig_atomic_t active;
};

thread_local ThreadLabelState tls_labels __attribute__((tls_model("initial-exec")));

}  // namespace

LabelSet::LabelSet(std::initializer_list<std::pair<std::string, std::string>> labels) {
  for (const auto& [k, v] : labels) Set(k, v);
}

void LabelSet::Set(std::string_view key, std::string_view value) {
  auto it = std::lower_bound(labels_.begin(), labels_.end(), key,
                             [](const auto& kv, std::string_view k) { return kv.first < k; });
  if (it != labels_.end() && it->first == key) {
    it->second = std::string(value);
    return;
  }
  labels_.insert(it, {std::string(key), std::string(value)});
}

const std::string* LabelSet::Find(std::string_view key) const {
  auto it = std::lower_bound(labels_.begin(), labels_.end(), key,
                             [](const auto& kv, std::string_view k) { return kv.first < k; });
  return it != labels_.end() && it->first == key ? &it->second : nullptr;
}

Context WithLabels(const Context& ctx, const LabelSet& labels) {
  LabelSet merged = LabelsFromContext(ctx);
  for (const auto& [k, v] : labels.Labels()) merged.Set(k, v);
  return ctx.WithValue<LabelsKey>(std::move(merged));
}

LabelSet LabelsFromContext(const Context& ctx) {
  const LabelSet* labels = ctx.Value<LabelsKey>();
  return labels != nullptr ? *labels : LabelSet();
}

void SetThreadLabels(const LabelSet& labels) {
  ThreadLabelState& state = tls_labels;
  const int idle = state.active == 0 ? 1 : 0;
  EncodedLabels& out = state.buffers[idle];
  uint32_t size = 0;
  for (const auto& [k, v] : labels.Labels()) {
    const size_t need = k.size() + v.size() + 2;
    if (size + need > kMaxThreadLabelBytes) continue;
    std::memcpy(out.bytes + size, k.data(), k.size());
    size += k.size();
    out.bytes[size++] = '\0';
    std::memcpy(out.bytes + size, v.data(), v.size());
    size += v.size();
    out.bytes[size++] = '\0';
  }
  out.size = size;
  // The handler runs on this thread: a compiler barrier is all the ordering it needs.
  std::atomic_signal_fence(std::memory_order_release);
  state.active = idle;
}

LabelSet ThreadLabels() {
  char buf[kMaxThreadLabelBytes];
  const size_t n = CopyThreadLabelsForSignal(buf, sizeof buf);
  return DecodeLabels(std::string_view(buf, n));
}

size_t CopyThreadLabelsForSignal(char* out, size_t capacity) {
  ThreadLabelState& state = tls_labels;
  const EncodedLabels& in = state.buffers[state.active];
  std::atomic_signal_fence(std::memory_order_acquire);
  const size_t n = std::min<size_t>(in.size, capacity);
  std::memcpy(out, in.bytes, n);
  return n;
}

LabelSet DecodeLabels(std::string_view encoded) {
  LabelSet labels;
  while (!encoded.empty()) {
    const size_t k_end = encoded.find('\0');
    if (k_end == std::string_view::npos) break;
    const size_t v_end = encoded.find('\0', k_end + 1);
    if (v_end == std::string_view::npos) break;
    labels.Set(encoded.substr(0, k_end), encoded.substr(k_end + 1, v_end - k_end - 1));
    encoded.remove_prefix(v_end + 1);
  }
  return labels;
}

}  // namespace cv::profiling
