// Trace context and baggage across process boundaries: the carrier (gRPC metadata, HTTP headers),
// the W3C trace context, W3C baggage and Jaeger formats, and their composite. Extraction never
// fails: a header that does not parse is ignored and the context comes back unchanged.
// Propagators are immutable and shared by every thread.
#pragma once

#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace cv::tracing {

// Header-like storage. Keys are case-insensitive; propagators read and write lower-case keys.
class TextMapCarrier {
 public:
  virtual ~TextMapCarrier() = default;
  // The first value of `key`, or "" when absent.
  virtual std::string Get(std::string_view key) const = 0;
  // Replaces every value of `key`.
  virtual void Set(std::string_view key, std::string value) = 0;
  virtual std::vector<std::string> Keys() const = 0;
};

// A carrier over a multimap whose keys are lower case, as gRPC metadata is.
class MapCarrier final : public TextMapCarrier {
 public:
  MapCarrier() = default;
  explicit MapCarrier(std::multimap<std::string, std::string> values)
      : values_(std::move(values)) {}
  MapCarrier(std::initializer_list<std::pair<const std::string, std::string>> values)
      : values_(values) {}
  std::string Get(std::string_view key) const override;
  void Set(std::string_view key, std::string value) override;
  std::vector<std::string> Keys() const override;
  const std::multimap<std::string, std::string>& values() const { return values_; }

 private:
  std::multimap<std::string, std::string> values_;
};

// ---- Baggage: key/value pairs that travel with the trace ----
struct BaggageMember {
  std::string key;
  std::string value;       // decoded
  std::string properties;  // as received after the first ";", "" when none
  bool operator==(const BaggageMember&) const = default;
};
using Baggage = std::vector<BaggageMember>;

[[nodiscard]] Context ContextWithBaggage(const Context& ctx, Baggage baggage);
// Empty when ctx carries none.
const Baggage& BaggageFromContext(const Context& ctx);

class TextMapPropagator {
 public:
  virtual ~TextMapPropagator() = default;
  virtual void Inject(const Context& ctx, TextMapCarrier& carrier) const = 0;
  [[nodiscard]] virtual Context Extract(const Context& ctx,
                                        const TextMapCarrier& carrier) const = 0;
  // The keys this propagator writes.
  virtual std::vector<std::string> Fields() const = 0;
};
using PropagatorPtr = std::shared_ptr<const TextMapPropagator>;

// traceparent and tracestate.
PropagatorPtr TraceContextPropagator();
// baggage (at most 64 members and 8192 bytes are taken; a header over that is ignored whole).
PropagatorPtr BaggagePropagator();
// uber-trace-id.
PropagatorPtr JaegerPropagator();
// Injects with each in order; extracts with each in order, each seeing the previous one's result.
PropagatorPtr CompositePropagator(std::vector<PropagatorPtr> propagators);

// From the comma-separated names "w3c" and "jaeger" (empty pieces skipped), in the order given.
// None at all gives W3C trace context with W3C baggage. Fails with
// "unsupported OpenTelemetry propagator: %q" at the first other name.
[[nodiscard]] Result<PropagatorPtr> NewTextMapPropagator(std::string_view names);

}  // namespace cv::tracing
