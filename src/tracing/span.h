// Spans as the instrumented code sees them: attributes, events, status, end; the span a context
// carries; and the non-recording span that only carries a span context on (a remote parent, or
// every span while tracing is off). A span belongs to one call, but its operations are safe from
// several threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "tracing/span_context.h"

namespace cv::tracing {

using Timestamp = std::chrono::system_clock::time_point;

// Text, bool, integer, float and the lists of each. A text literal becomes a text, not a bool.
using AttributeValue = std::variant<std::string, bool, int64_t, double, std::vector<std::string>,
                                    std::vector<bool>, std::vector<int64_t>, std::vector<double>>;

struct KeyValue {
  std::string key;
  AttributeValue value;
  bool operator==(const KeyValue&) const = default;
};
using Attributes = std::vector<KeyValue>;

// Sets key to value, replacing an earlier value of the same key in place.
void SetAttribute(Attributes& attrs, std::string_view key, AttributeValue value);
// nullptr when absent.
const AttributeValue* FindAttribute(const Attributes& attrs, std::string_view key);

enum class SpanKind { Internal = 1, Server = 2, Client = 3, Producer = 4, Consumer = 5 };
enum class StatusCode { Unset = 0, Ok = 1, Error = 2 };

class Span {
 public:
  virtual ~Span() = default;

  virtual SpanContext GetSpanContext() const = 0;
  // False for non-recording spans: their operations do nothing.
  virtual bool IsRecording() const = 0;

  virtual void SetAttribute(std::string_view key, AttributeValue value) = 0;
  void SetAttributes(std::initializer_list<KeyValue> attrs) {
    for (const KeyValue& kv : attrs) SetAttribute(kv.key, kv.value);
  }
  virtual void AddEvent(std::string_view name, Attributes attrs = {},
                        std::optional<Timestamp> at = std::nullopt) = 0;
  // Error outranks Ok outranks Unset: a lower code never replaces a higher one. The description is
  // kept for Error only.
  virtual void SetStatus(StatusCode code, std::string_view description = {}) = 0;
  // The event "exception" with "exception.type" and "exception.message"; the status is unchanged.
  virtual void RecordError(const Error& err) = 0;
  virtual void SetName(std::string_view name) = 0;
  // Only the first End counts; later operations on an ended span are ignored.
  virtual void End(std::optional<Timestamp> at = std::nullopt) = 0;
};
using SpanPtr = std::shared_ptr<Span>;

// A span that records nothing and reports `sc`.
SpanPtr NewNonRecordingSpan(SpanContext sc);

[[nodiscard]] Context ContextWithSpan(const Context& ctx, SpanPtr span);
// The span of ctx; a non-recording span with an invalid context when it carries none.
SpanPtr SpanFromContext(const Context& ctx);
// nullptr when ctx carries no span.
const SpanPtr* SpanPtrFromContext(const Context& ctx);
SpanContext SpanContextFromContext(const Context& ctx);
// A context whose span is a non-recording one reporting `sc` marked remote: the parent that a
// propagator extracted.
[[nodiscard]] Context ContextWithRemoteSpanContext(const Context& ctx, SpanContext sc);

}  // namespace cv::tracing
