// UTF-8 decoding shared by the quoting and JSON escaping code: one rune at a time, with the
// host's rule that every byte of an invalid sequence decodes alone to U+FFFD.
#pragma once

#include <cstdint>
#include <string_view>

namespace cv::core::internal {

inline constexpr uint32_t kRuneError = 0xFFFD;

struct DecodedRune {
  uint32_t rune;
  size_t width;  // 0 only for empty input; 1 with kRuneError for an invalid byte
};

// Rejects overlong forms, surrogates and values above U+10FFFF, as Go's utf8 package does.
inline DecodedRune DecodeRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  auto cont = [&](size_t i) {
    return i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80;
  };
  auto bits = [&](size_t i) {
    return static_cast<uint32_t>(static_cast<unsigned char>(s[i]) & 0x3F);
  };
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (!cont(1)) return {kRuneError, 1};
    return {((b0 & 0x1Fu) << 6) | bits(1), 2};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return {kRuneError, 1};
    const uint32_t r = ((b0 & 0x0Fu) << 12) | (bits(1) << 6) | bits(2);
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return {kRuneError, 1};
    return {r, 3};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return {kRuneError, 1};
    const uint32_t r = ((b0 & 0x07u) << 18) | (bits(1) << 12) | (bits(2) << 6) | bits(3);
    if (r < 0x10000 || r > 0x10FFFF) return {kRuneError, 1};
    return {r, 4};
  }
  return {kRuneError, 1};
}

// Go's unicode.IsPrint: letters, marks, numbers, punctuation, symbols and the ASCII space.
bool IsPrintRune(uint32_t r);

}  // namespace cv::core::internal
