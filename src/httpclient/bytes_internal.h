// Byte classes of eight bytes at a time, for the checks that every header name and value of every
// request goes through. Each class is a mask with the high bit of every byte in the class set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace cv::httpclient::internal {

inline constexpr uint64_t kByteOnes = 0x0101010101010101ULL;
inline constexpr uint64_t kByteHighs = 0x8080808080808080ULL;

// Bytes p[0..7], p[0] lowest.
inline uint64_t LoadWord(const char* p) {
  uint64_t x;
  std::memcpy(&x, p, sizeof x);
  return x;
}

// Bytes p[0..n-1] for n below 8, zero above them.
inline uint64_t LoadPartialWord(const char* p, size_t n) {
  uint64_t x = 0;
  for (size_t i = 0; i < n; ++i) x |= uint64_t{static_cast<unsigned char>(p[i])} << (8 * i);
  return x;
}

// The bytes of `x` in [lo, hi]. Every byte of `x` must be below 0x80, so that no sum carries over
// into the next byte.
constexpr uint64_t BytesWithin(uint64_t x, uint8_t lo, uint8_t hi) {
  return (x + kByteOnes * (0x80 - lo)) & ~(x + kByteOnes * (0x7f - hi)) & kByteHighs;
}

// The bytes of `x` equal to `c`, with the same condition on `x` and `c` below 0x80.
constexpr uint64_t BytesEqual(uint64_t x, uint8_t c) {
  return ~((x ^ (kByteOnes * c)) + kByteOnes * 0x7f) & kByteHighs;
}

}  // namespace cv::httpclient::internal
