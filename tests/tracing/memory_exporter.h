// Keeps exported spans in memory, for tests that look at spans without a collector.
#pragma once

#include <mutex>
#include <string_view>
#include <vector>

#include "tracing/sdk.h"

namespace cv::tracing::testing {

class MemoryExporter final : public SpanExporter {
 public:
  Status Export(const Context&, const SpanBatch& batch) override {
    std::lock_guard lock(mu_);
    for (const auto& span : batch) spans_.push_back(*span);
    return Ok();
  }
  Status Shutdown(const Context&) override { return Ok(); }
  std::vector<SpanData> Spans() {
    std::lock_guard lock(mu_);
    return spans_;
  }

 private:
  std::mutex mu_;
  std::vector<SpanData> spans_;
};

// A provider that samples everything and hands each ended span to `exporter` at once.
inline std::shared_ptr<SdkTracerProvider> NewTestProvider(std::shared_ptr<SpanExporter> exporter,
                                                          SamplerPtr sampler = nullptr) {
  return std::make_shared<SdkTracerProvider>(
      SdkTracerProviderOptions{sampler ? std::move(sampler) : AlwaysSample(),
                               NewSimpleSpanProcessor(std::move(exporter)),
                               {}});
}

}  // namespace cv::tracing::testing
