/*
 * Decides at span start whether a span is dropped or sampled, and returns the parent's trace state
 * with either decision, so a dropped span still hands it on. The factories choose an
 * implementation and hide its class behind SamplerPtr. The rate limiter alone has changing state
 * of its own, a credit balance under a mutex.
 */
#include "tracing/sampler.h"

#include <algorithm>
#include <cmath>

#include "core/strings.h"

namespace cv::tracing {

namespace {

class ConstSampler final : public Sampler {
 public:
  explicit ConstSampler(bool sample) : sample_(sample) {}
  SamplingResult ShouldSample(const SamplingParameters& p) override {
    return {sample_ ? SamplingDecision::RecordAndSample : SamplingDecision::Drop,
            {},
            p.parent.trace_state()};
  }
  std::string Description() const override {
    return sample_ ? "AlwaysOnSampler" : "AlwaysOffSampler";
  }

 private:
  const bool sample_;
};

class RatioSampler final : public Sampler {
 public:
  explicit RatioSampler(double ratio)
      // The product is taken in floating point and truncated, as the reference SDK does, so both
      // sides agree on the boundary traces.
      : bound_(static_cast<uint64_t>(ratio * 0x1p63)),
        description_("TraceIDRatioBased{" + FormatFloatG(ratio) + "}") {}

  SamplingResult ShouldSample(const SamplingParameters& p) override {
    uint64_t x = 0;
    for (size_t i = 8; i < 16; ++i) x = x << 8 | p.trace_id[i];
    // With ratio 0.25, bound_ is 2^61, so a trace passes when the 63 bits left after the shift
    // begin with two zeros.
    const bool sample = (x >> 1) < bound_;
    return {sample ? SamplingDecision::RecordAndSample : SamplingDecision::Drop,
            {},
            p.parent.trace_state()};
  }
  std::string Description() const override { return description_; }

 private:
  const uint64_t bound_;
  const std::string description_;
};

class ParentBasedSampler final : public Sampler {
 public:
  explicit ParentBasedSampler(SamplerPtr root) : root_(std::move(root)) {}
  SamplingResult ShouldSample(const SamplingParameters& p) override {
    // Spans with a valid parent never reach root_, so a ratio or rate limit there applies to root
    // spans only. root_ must not be null.
    if (!p.parent.IsValid()) return root_->ShouldSample(p);
    return {p.parent.IsSampled() ? SamplingDecision::RecordAndSample : SamplingDecision::Drop,
            {},
            p.parent.trace_state()};
  }
  std::string Description() const override {
    return "ParentBased{root:" + root_->Description() +
           ",remoteParentSampled:AlwaysOnSampler,remoteParentNotSampled:AlwaysOffSampler,"
           "localParentSampled:AlwaysOnSampler,localParentNotSampled:AlwaysOffSampler}";
  }

 private:
  SamplerPtr root_;
};

}  // namespace

SamplerPtr AlwaysSample() {
  return std::make_shared<ConstSampler>(true);
}
SamplerPtr NeverSample() {
  return std::make_shared<ConstSampler>(false);
}

SamplerPtr TraceIdRatioBased(double ratio) {
  if (ratio >= 1) return AlwaysSample();
  // NaN fails both comparisons; mapping it and negatives to 0 matters because RatioSampler
  // converts the product to uint64_t, which is undefined for them.
  if (!(ratio > 0)) ratio = 0;  // NaN too
  return std::make_shared<RatioSampler>(ratio);
}

SamplerPtr ParentBased(SamplerPtr root) {
  return std::make_shared<ParentBasedSampler>(std::move(root));
}

RateLimitingSampler::RateLimitingSampler(double rps, Clock now)
    : description_("RateLimitingSampler{" + FormatFloatG(rps) + "}"),
      rps_(rps),
      balance_(std::max(rps, 1.0)),
      max_balance_(std::max(rps, 1.0)),
      now_(now ? std::move(now) : Clock([] { return std::chrono::steady_clock::now(); })) {
  // Set in the body because last_tick_ is declared before now_: an initializer would call the
  // clock before it is constructed.
  last_tick_ = now_();
}

SamplingResult RateLimitingSampler::ShouldSample(const SamplingParameters& p) {
  SamplingResult result{SamplingDecision::Drop, {}, p.parent.trace_state()};
  std::lock_guard lock(mu_);
  // Refills only when short of a credit. With rps 2, two calls at 0 s empty the balance; a call at
  // 0.25 s finds 0.5 and drops, and one at 0.5 s reaches 1.0 and samples. The fraction stays in
  // balance_, so moving last_tick_ on a drop loses nothing.
  if (balance_ < 1) {
    const auto now = now_();
    const double elapsed = std::chrono::duration<double>(now - last_tick_).count();
    last_tick_ = now;
    balance_ = std::min(max_balance_, balance_ + elapsed * rps_);
  }
  if (balance_ >= 1) {
    balance_ -= 1;
    result.decision = SamplingDecision::RecordAndSample;
  }
  return result;
}

}  // namespace cv::tracing
