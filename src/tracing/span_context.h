// The identity of a span as it travels between processes: trace and span identifiers, the W3C
// trace flags and trace state, and whether it came from another process. A plain value, freely
// copied and shared between threads.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace cv::tracing {

using TraceId = std::array<uint8_t, 16>;
using SpanId = std::array<uint8_t, 8>;

inline constexpr uint8_t kFlagSampled = 0x01;

class SpanContext {
 public:
  SpanContext() = default;
  SpanContext(const TraceId& trace_id, const SpanId& span_id, uint8_t trace_flags,
              std::string trace_state = {}, bool remote = false)
      : trace_id_(trace_id),
        span_id_(span_id),
        trace_flags_(trace_flags),
        remote_(remote),
        trace_state_(std::move(trace_state)) {}

  const TraceId& trace_id() const { return trace_id_; }
  const SpanId& span_id() const { return span_id_; }
  uint8_t trace_flags() const { return trace_flags_; }
  // The W3C tracestate value, members joined by ",", "" when none.
  const std::string& trace_state() const { return trace_state_; }
  bool IsRemote() const { return remote_; }
  bool IsSampled() const { return (trace_flags_ & kFlagSampled) != 0; }
  // Both identifiers are non-zero.
  bool IsValid() const;

  // 32 and 16 lower-case hexadecimal digits.
  std::string TraceIdHex() const;
  std::string SpanIdHex() const;

  bool operator==(const SpanContext&) const = default;

 private:
  TraceId trace_id_{};
  SpanId span_id_{};
  uint8_t trace_flags_ = 0;
  bool remote_ = false;
  std::string trace_state_;
};

bool IsZero(std::span<const uint8_t> id);
std::string HexOf(std::span<const uint8_t> bytes);
// Exactly 2 * out.size() lower-case hexadecimal digits; anything else fails and leaves `out` in an
// unspecified state.
bool ParseLowerHex(std::string_view text, std::span<uint8_t> out);

// Random, never all zero. Thread-safe: each thread has its own generator.
TraceId NewTraceId();
SpanId NewSpanId();

}  // namespace cv::tracing
