// The recording side: spans that keep what they are given, the snapshot they become when they end,
// the processor that receives ended spans, the exporter that sends them, and the provider that ties
// sampler, processor and resource together. The provider and its tracers are shared by every
// thread; a processor and an exporter are called from any thread that ends a span.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "tracing/sampler.h"
#include "tracing/span.h"
#include "tracing/tracer.h"

namespace cv::tracing {

struct InstrumentationScope {
  std::string name;
  std::string version;
};

struct SpanEvent {
  std::string name;
  Timestamp time;
  Attributes attributes;
};

// An ended span, as exporters see it.
struct SpanData {
  SpanContext context;
  SpanId parent_span_id{};  // zero for a root span
  bool parent_remote = false;
  std::string name;
  SpanKind kind = SpanKind::Internal;
  Timestamp start;
  Timestamp end;
  Attributes attributes;
  std::vector<SpanEvent> events;
  StatusCode status = StatusCode::Unset;
  std::string status_description;
  std::shared_ptr<const InstrumentationScope> scope;
  uint32_t dropped_attributes = 0;
  uint32_t dropped_events = 0;
};
using SpanBatch = std::vector<std::unique_ptr<SpanData>>;

class SpanExporter {
 public:
  virtual ~SpanExporter() = default;
  // Sends one batch; the deadline and cancellation of ctx bound the whole attempt. Never called
  // concurrently by the processors here.
  virtual Status Export(const Context& ctx, const SpanBatch& batch) = 0;
  virtual Status Shutdown(const Context& ctx) = 0;
};

class SpanProcessor {
 public:
  virtual ~SpanProcessor() = default;
  // Called once per ended, sampled span, from the thread that ended it. Must not block.
  virtual void OnEnd(std::unique_ptr<SpanData> span) = 0;
  virtual Status ForceFlush(const Context& ctx) = 0;
  virtual Status Shutdown(const Context& ctx) = 0;
};

// Exports each span as it ends, on the ending thread: for tests and tools only.
std::shared_ptr<SpanProcessor> NewSimpleSpanProcessor(std::shared_ptr<SpanExporter> exporter);

// Limits of one span; what is over them is dropped and counted.
struct SpanLimits {
  size_t max_attributes = 128;
  size_t max_events = 128;
};

struct SdkTracerProviderOptions {
  SamplerPtr sampler;                        // ParentBased(AlwaysSample()) when unset
  std::shared_ptr<SpanProcessor> processor;  // required
  SpanLimits limits;
};

class SdkTracerProvider final : public TracerProvider {
 public:
  explicit SdkTracerProvider(SdkTracerProviderOptions options);
  ~SdkTracerProvider() override;

  // Tracers of one name and version are the same object.
  std::shared_ptr<Tracer> GetTracer(std::string_view name, std::string_view version = {}) override;
  Status ForceFlush(const Context& ctx) override;
  // Only the first call shuts the processor down; tracers keep working but record nothing after.
  Status Shutdown(const Context& ctx) override;

  const Sampler& sampler() const;

  // What tracers and spans share with the provider; they keep it alive past the provider.
  struct State;

 private:
  class SdkTracer;
  std::shared_ptr<State> state_;
  std::mutex mu_;
  std::vector<std::shared_ptr<SdkTracer>> tracers_;
};

}  // namespace cv::tracing
