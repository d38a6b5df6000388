// Sampling decisions for new spans: always, never, by trace-identifier ratio, by rate, and the
// parent-based wrapper that lets a parent's decision stand. Samplers are shared by every thread;
// each guards its own state.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "tracing/span.h"

namespace cv::tracing {

enum class SamplingDecision { Drop, RecordOnly, RecordAndSample };

struct SamplingParameters {
  // The parent's span context; invalid for a root span.
  const SpanContext& parent;
  const TraceId& trace_id;
  std::string_view name;
  SpanKind kind;
  const Attributes& attributes;
};

struct SamplingResult {
  SamplingDecision decision = SamplingDecision::Drop;
  // Added to the span when it is recorded.
  Attributes attributes;
  // The trace state of the new span.
  std::string trace_state;
};

class Sampler {
 public:
  virtual ~Sampler() = default;
  virtual SamplingResult ShouldSample(const SamplingParameters& params) = 0;
  virtual std::string Description() const = 0;
};
using SamplerPtr = std::shared_ptr<Sampler>;

SamplerPtr AlwaysSample();
SamplerPtr NeverSample();
// Deterministic in the trace id: the upper 63 bits of its last 8 bytes (big-endian) must lie below
// ratio * 2^63. A ratio of at least 1 samples all, at most 0 none.
SamplerPtr TraceIdRatioBased(double ratio);
// A parent decides for its children (sampled: record and sample; not sampled: drop), local or
// remote; `root` decides for spans without a parent.
SamplerPtr ParentBased(SamplerPtr root);

// A credit balance refilled at `rps` credits per second up to max(rps, 1); starts full; each
// sampled trace costs one credit.
class RateLimitingSampler final : public Sampler {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit RateLimitingSampler(double rps, Clock now = nullptr);

  SamplingResult ShouldSample(const SamplingParameters& params) override;
  // "RateLimitingSampler{<rps>}".
  std::string Description() const override { return description_; }

 private:
  mutable std::mutex mu_;
  std::string description_;
  double rps_;
  double balance_;
  double max_balance_;
  std::chrono::steady_clock::time_point last_tick_;
  Clock now_;
};

}  // namespace cv::tracing
