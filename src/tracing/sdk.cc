/*
 * Turns started spans into snapshots and hands them to a processor. A tracer's Start asks the
 * sampler first, then returns either a non-recording span or a recording one that owns a SpanData;
 * End moves that data on to the processor. Provider, tracers and recording spans share one State,
 * so a span may outlive its provider. Once the shutdown flag in State is set, new spans record
 * nothing and ending spans discard their data.
 */
#include "tracing/sdk.h"

#include <cxxabi.h>
#include <mutex>
#include <typeinfo>

namespace cv::tracing {

// The options are written only in the provider's constructor, which is why tracers and spans read
// them without a lock. shut_down goes from false to true once and is never reset.
struct SdkTracerProvider::State {
  SdkTracerProviderOptions options;
  std::atomic<bool> shut_down{false};
};

namespace {

using State = SdkTracerProvider::State;

// The kind of an error for "exception.type": the dynamic type of its first node.
std::string errorTypeName(const Error& err) {
  const ErrorKind& kind = err.Kind();
  const char* mangled = typeid(kind).name();
  int status = 0;
  // With a null output buffer the function allocates the result with malloc, hence the free below,
  // after the copy into name. If demangling fails, the mangled name is used and free gets a null
  // pointer, which is harmless.
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string name = status == 0 && demangled != nullptr ? demangled : mangled;
  std::free(demangled);
  return name;
}

// Holding data_ is what makes the span live: every operation that changes it takes mu_ and returns
// early when the pointer is null. context_ is a constant copy, so GetSpanContext needs no lock and
// still answers after End.
class RecordingSpan final : public Span {
 public:
  // context_ reads the member data_, not the moved-from parameter, so data_ must stay declared
  // before context_.
  RecordingSpan(std::unique_ptr<SpanData> data, std::shared_ptr<const State> state)
      : data_(std::move(data)), context_(data_->context), state_(std::move(state)) {}

  ~RecordingSpan() override {
    // A span that nobody ended is still reported, so a lost End does not lose the trace's shape.
    End(std::nullopt);
  }

  SpanContext GetSpanContext() const override { return context_; }
  bool IsRecording() const override {
    std::lock_guard lock(mu_);
    return data_ != nullptr;
  }

  void SetAttribute(std::string_view key, AttributeValue value) override {
    std::lock_guard lock(mu_);
    if (!data_) return;
    setAttributeLocked(key, std::move(value));
  }

  void AddEvent(std::string_view name, Attributes attrs, std::optional<Timestamp> at) override {
    std::lock_guard lock(mu_);
    if (!data_) return;
    // The earliest events are kept: once the limit is reached, each later one is only counted.
    if (data_->events.size() >= state_->options.limits.max_events) {
      ++data_->dropped_events;
      return;
    }
    data_->events.push_back(
        {std::string(name), at.value_or(std::chrono::system_clock::now()), std::move(attrs)});
  }

  void SetStatus(StatusCode code, std::string_view description) override {
    std::lock_guard lock(mu_);
    if (!data_ || code < data_->status || data_->status == StatusCode::Ok) return;
    data_->status = code;
    data_->status_description = code == StatusCode::Error ? std::string(description) : "";
  }

  // Goes through AddEvent, so an error counts against max_events and is ignored on an ended span.
  void RecordError(const Error& err) override {
    AddEvent("exception",
             {{"exception.type", errorTypeName(err)}, {"exception.message", err.Text()}},
             std::nullopt);
  }

  void SetName(std::string_view name) override {
    std::lock_guard lock(mu_);
    if (data_) data_->name = std::string(name);
  }

  void End(std::optional<Timestamp> at) override {
    std::unique_ptr<SpanData> data;
    {
      std::lock_guard lock(mu_);
      if (!data_) return;
      // Taking the data under the lock lets exactly one of several racing End calls deliver it.
      // The processor is then called without mu_, so a slow OnEnd does not block other operations
      // on this span.
      data = std::move(data_);
    }
    data->end = at.value_or(std::chrono::system_clock::now());
    // The wall clock can be set back and a caller may pass an earlier time; a start at 5 s with an
    // end at 3 s becomes 5 s to 5 s, never a negative duration.
    if (data->end < data->start) data->end = data->start;
    if (state_->shut_down.load(std::memory_order_acquire)) return;
    // A RecordOnly span has its sampled flag cleared by Start, so it collects data but is
    // discarded here.
    if (data->context.IsSampled()) state_->options.processor->OnEnd(std::move(data));
  }

 private:
  // The caller must hold mu_ and have checked data_. The search comes before the limit check, so
  // an existing key can still be updated when the span is full; only new keys are dropped.
  void setAttributeLocked(std::string_view key, AttributeValue value) {
    for (KeyValue& kv : data_->attributes) {
      if (kv.key == key) {
        kv.value = std::move(value);
        return;
      }
    }
    if (data_->attributes.size() >= state_->options.limits.max_attributes) {
      ++data_->dropped_attributes;
      return;
    }
    data_->attributes.push_back({std::string(key), std::move(value)});
  }

  mutable std::mutex mu_;
  std::unique_ptr<SpanData> data_;  // null once ended
  const SpanContext context_;
  std::shared_ptr<const State> state_;
};

class SimpleSpanProcessor final : public SpanProcessor {
 public:
  explicit SimpleSpanProcessor(std::shared_ptr<SpanExporter> exporter)
      : exporter_(std::move(exporter)) {}
  void OnEnd(std::unique_ptr<SpanData> span) override {
    SpanBatch batch;
    batch.push_back(std::move(span));
    // Serializes exports from different ending threads, and Shutdown against them, which keeps
    // SpanExporter's promise of no concurrent Export calls.
    std::lock_guard lock(mu_);
    IgnoreError(exporter_->Export(Context::Background(), batch),
                "export failures stay inside the exporter");
  }
  // Nothing is ever buffered: OnEnd has exported the span by the time it returns.
  Status ForceFlush(const Context&) override { return Ok(); }
  Status Shutdown(const Context& ctx) override {
    std::lock_guard lock(mu_);
    return exporter_->Shutdown(ctx);
  }

 private:
  std::mutex mu_;
  std::shared_ptr<SpanExporter> exporter_;
};

}  // namespace

class SdkTracerProvider::SdkTracer final : public Tracer {
 public:
  SdkTracer(std::shared_ptr<State> state, InstrumentationScope scope)
      : state_(std::move(state)),
        scope_(std::make_shared<const InstrumentationScope>(std::move(scope))) {}

  const InstrumentationScope& scope() const { return *scope_; }

  std::pair<Context, SpanPtr> Start(const Context& ctx, std::string_view name,
                                    SpanStartOptions options) override {
    const SpanContext parent = options.new_root ? SpanContext() : SpanContextFromContext(ctx);
    const TraceId trace_id = parent.IsValid() ? parent.trace_id() : NewTraceId();
    const SpanId span_id = NewSpanId();

    // Runs before any SpanData is allocated, so a dropped span stays cheap. The parameters refer
    // to options.attributes, which must therefore not be moved until the sampler has returned.
    SamplingResult decision = state_->options.sampler->ShouldSample(
        {parent, trace_id, name, options.kind, options.attributes});
    const bool sampled = decision.decision == SamplingDecision::RecordAndSample;
    // Keeps the parent's other flag bits and replaces only the sampled one. With the W3C sampled
    // bit 0x01, a parent's 0x03 becomes 0x02 when this span is not sampled.
    const uint8_t flags =
        static_cast<uint8_t>((parent.trace_flags() & ~kFlagSampled) | (sampled ? kFlagSampled : 0));
    SpanContext sc(trace_id, span_id, flags, std::move(decision.trace_state), false);

    SpanPtr span;
    if (decision.decision == SamplingDecision::Drop ||
        state_->shut_down.load(std::memory_order_acquire)) {
      span = NewNonRecordingSpan(std::move(sc));
    } else {
      auto data = std::make_unique<SpanData>();
      data->context = std::move(sc);
      if (parent.IsValid()) {
        data->parent_span_id = parent.span_id();
        data->parent_remote = parent.IsRemote();
      }
      data->name = std::string(name);
      data->kind = options.kind;
      data->start = options.start.value_or(std::chrono::system_clock::now());
      data->scope = scope_;
      data->attributes = std::move(options.attributes);
      // A sampler attribute overwrites a caller's attribute of the same key.
      for (KeyValue& kv : decision.attributes) {
        SetAttribute(data->attributes, kv.key, std::move(kv.value));
      }
      const SpanLimits limits = state_->options.limits;
      // Trimming follows the merge, so sampler attributes appended last go first: 127 from the
      // caller and 3 new ones make 130, and with a limit of 128 the last 2 are cut and counted.
      if (data->attributes.size() > limits.max_attributes) {
        data->dropped_attributes =
            static_cast<uint32_t>(data->attributes.size() - limits.max_attributes);
        data->attributes.resize(limits.max_attributes);
      }
      span = std::make_shared<RecordingSpan>(std::move(data), state_);
    }
    // Copies the pointer into the context before the return moves it out. The context thus keeps
    // the span alive, and the destructor's implicit End waits until such contexts are gone too.
    Context out = ContextWithSpan(ctx, span);
    return {std::move(out), std::move(span)};
  }

 private:
  std::shared_ptr<State> state_;
  std::shared_ptr<const InstrumentationScope> scope_;
};

std::shared_ptr<SpanProcessor> NewSimpleSpanProcessor(std::shared_ptr<SpanExporter> exporter) {
  return std::make_shared<SimpleSpanProcessor>(std::move(exporter));
}

SdkTracerProvider::SdkTracerProvider(SdkTracerProviderOptions options)
    : state_(std::make_shared<State>()) {
  // End, ForceFlush and Shutdown dereference the processor without a check, so a missing one is
  // refused here.
  if (!options.processor) throw ProgrammingError("tracer provider needs a span processor");
  if (!options.sampler) options.sampler = ParentBased(AlwaysSample());
  state_->options = std::move(options);
}

const Sampler& SdkTracerProvider::sampler() const {
  return *state_->options.sampler;
}

SdkTracerProvider::~SdkTracerProvider() = default;

std::shared_ptr<Tracer> SdkTracerProvider::GetTracer(std::string_view name,
                                                     std::string_view version) {
  // The lock spans search and insertion, so two threads asking for the same new name and version
  // cannot create two tracers.
  std::lock_guard lock(mu_);
  for (const auto& tracer : tracers_) {
    if (tracer->scope().name == name && tracer->scope().version == version) return tracer;
  }
  tracers_.push_back(std::make_shared<SdkTracer>(
      state_, InstrumentationScope{std::string(name), std::string(version)}));
  return tracers_.back();
}

Status SdkTracerProvider::ForceFlush(const Context& ctx) {
  return state_->options.processor->ForceFlush(ctx);
}

Status SdkTracerProvider::Shutdown(const Context& ctx) {
  // exchange returns the old value, so one caller proceeds; a concurrent second caller gets Ok at
  // once, without waiting for the processor. The flag is set before the processor shuts down, so
  // spans ending from then on no longer go to it.
  if (state_->shut_down.exchange(true)) return Ok();
  return state_->options.processor->Shutdown(ctx);
}

}  // namespace cv::tracing
