#include "tracing/span_context.h"

#include <random>

namespace cv::tracing {

namespace {

std::mt19937_64& generator() {
  thread_local std::mt19937_64 gen([] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  }());
  return gen;
}

template <size_t N>
std::array<uint8_t, N> randomId() {
  std::array<uint8_t, N> id{};
  do {
    for (size_t i = 0; i < N; i += 8) {
      uint64_t word = generator()();
      // Low byte first: a word ending in 0x0102 gives id[i] = 0x02 and id[i + 1] = 0x01. The test
      // i + j < N keeps the write inside id when N is not a multiple of 8.
      for (size_t j = 0; j < 8 && i + j < N; ++j) id[i + j] = static_cast<uint8_t>(word >> (8 * j));
    }
  } while (IsZero(id));
  return id;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

bool IsZero(std::span<const uint8_t> id) {
  for (uint8_t b : id) {
    if (b != 0) return false;
  }
  return true;
}

bool SpanContext::IsValid() const {
  return !IsZero(trace_id_) && !IsZero(span_id_);
}

std::string SpanContext::TraceIdHex() const {
  return HexOf(trace_id_);
}
std::string SpanContext::SpanIdHex() const {
  return HexOf(span_id_);
}

std::string HexOf(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
  return out;
}

bool ParseLowerHex(std::string_view text, std::span<uint8_t> out) {
  if (text.size() != out.size() * 2) return false;
  for (size_t i = 0; i < out.size(); ++i) {
    const int hi = hexValue(text[2 * i]);
    const int lo = hexValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    // With hi = 10 for 'a' and lo = 3 for '3' this stores 0xa3.
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

TraceId NewTraceId() {
  return randomId<16>();
}
SpanId NewSpanId() {
  return randomId<8>();
}

}  // namespace cv::tracing
