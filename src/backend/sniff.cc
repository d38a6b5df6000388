/*
 * Picks a media type by running signature checks in a fixed order on a bounded prefix of the body;
 * the first match wins. HTML and XML are looked for after leading whitespace, while the remaining
 * signatures are tied to fixed offsets from the first byte. When no signature fits, a scan for
 * binary control bytes decides between generic binary and plain text.
 */
#include "backend/sniff.h"

#include <cstdint>

namespace cv::backend {

namespace {

constexpr size_t kSniffLen = 512;
constexpr std::string_view kHTML = "text/html; charset=utf-8";
constexpr std::string_view kText = "text/plain; charset=utf-8";

bool isWS(unsigned char c) {
  return c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x20;
}
// Tab, LF, FF, CR and ESC (0x1B) fall in the gaps between these ranges, so they count as text, as
// does any byte from 0x20 up, including UTF-8 bytes.
bool isBinary(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

// Requires `ws` <= data.size(), or the unsigned subtraction wraps. The extra byte is the
// terminator: "<b>" matches "<B", but "<body>" does not, because 'o' follows, and it is left for
// the "<BODY" entry.
bool htmlMatch(std::string_view data, size_t ws, std::string_view pattern) {
  if (data.size() - ws < pattern.size() + 1) return false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    unsigned char b = static_cast<unsigned char>(data[ws + i]);
    const unsigned char p = static_cast<unsigned char>(pattern[i]);
    // Clearing bit 0x20 turns 'h' (0x68) into 'H' (0x48). Only positions where the pattern has a
    // letter are folded; '<', '!' and digits must match exactly.
    if (p >= 'A' && p <= 'Z') b &= 0xDF;
    if (b != p) return false;
  }
  const char term = data[ws + pattern.size()];
  return term == ' ' || term == '>';
}

// substr clamps to the data's length, so input shorter than the pattern compares unequal without a
// size check.
bool exactMatch(std::string_view data, std::string_view pattern) {
  return data.substr(0, pattern.size()) == pattern;
}

// `pattern` and `mask` have the same length; '\0' in the mask means any byte.
bool maskedMatch(std::string_view data, size_t start, std::string_view pattern,
                 std::string_view mask) {
  if (data.size() - start < pattern.size()) return false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    const auto b = static_cast<unsigned char>(data[start + i]);
    // Where the mask is zero the pattern byte must be zero too, since the masked byte is always 0
    // there; any other pattern byte could never match.
    if ((b & static_cast<unsigned char>(mask[i])) != static_cast<unsigned char>(pattern[i])) {
      return false;
    }
  }
  return true;
}

bool mp4Match(std::string_view data) {
  if (data.size() < 12) return false;
  const auto byte = [&](size_t i) {
    return static_cast<uint32_t>(static_cast<unsigned char>(data[i]));
  };
  // Big-endian size of the first box. Bytes 00 00 00 18 give 24, so the brands at offsets 8, 16
  // and 20 are tested.
  const uint32_t box = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
  // `data` is already cut to the sniffing limit, so a first box longer than that is rejected. This
  // check also keeps the loop's offsets inside the data.
  if (box % 4 != 0 || data.size() < box) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  for (uint32_t off = 8; off < box; off += 4) {
    if (off == 12) continue;  // the major brand's version
    // Three characters are compared, so "mp41" and "mp42" both count.
    if (data.substr(off, 3) == "mp4") return true;
  }
  return false;
}

using namespace std::string_view_literals;

struct Masked {
  std::string_view pattern, mask, type;
};

}  // namespace

std::string DetectContentType(std::string_view data) {
  if (data.size() > kSniffLen) data = data.substr(0, kSniffLen);
  // For input that is all whitespace, `ws` ends at data.size(): the markup checks fail on length
  // and the result is plain text.
  size_t ws = 0;
  while (ws < data.size() && isWS(static_cast<unsigned char>(data[ws]))) ++ws;

  for (std::string_view tag : {"<!DOCTYPE HTML"sv, "<HTML"sv, "<HEAD"sv, "<SCRIPT"sv, "<IFRAME"sv,
                               "<H1"sv, "<DIV"sv, "<FONT"sv, "<TABLE"sv, "<A"sv, "<STYLE"sv,
                               "<TITLE"sv, "<B"sv, "<BODY"sv, "<BR"sv, "<P"sv, "<!--"sv}) {
    if (htmlMatch(data, ws, tag)) return std::string(kHTML);
  }
  if (maskedMatch(data, ws, "<?xml", "\xFF\xFF\xFF\xFF\xFF")) return "text/xml; charset=utf-8";
  if (exactMatch(data, "%PDF-")) return "application/pdf";
  if (exactMatch(data, "%!PS-Adobe-")) return "application/postscript";
  if (maskedMatch(data, 0, "\xFE\xFF\0\0"sv, "\xFF\xFF\0\0"sv))
    return "text/plain; charset=utf-16be";
  if (maskedMatch(data, 0, "\xFF\xFE\0\0"sv, "\xFF\xFF\0\0"sv))
    return "text/plain; charset=utf-16le";
  if (maskedMatch(data, 0, "\xEF\xBB\xBF\0"sv, "\xFF\xFF\xFF\0"sv)) return std::string(kText);

  // Patterns holding NUL bytes need the sv suffix: built from a plain literal, the view would stop
  // at the first NUL, and an empty pattern matches every input.
  static constexpr std::pair<std::string_view, std::string_view> kExact1[] = {
      {"\0\0\1\0"sv, "image/x-icon"},
      {"\0\0\2\0"sv, "image/x-icon"},
      {"BM", "image/bmp"},
      {"GIF87a", "image/gif"},
      {"GIF89a", "image/gif"}};
  for (const auto& [p, t] : kExact1) {
    if (exactMatch(data, p)) return std::string(t);
  }
  if (maskedMatch(data, 0, "RIFF\0\0\0\0WEBPVP"sv,
                  "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF\xFF\xFF"sv)) {
    return "image/webp";
  }
  if (exactMatch(data, "\x89PNG\x0D\x0A\x1A\x0A")) return "image/png";
  if (exactMatch(data, "\xFF\xD8\xFF")) return "image/jpeg";

  static constexpr Masked kMasked[] = {
      {"FORM\0\0\0\0AIFF"sv, "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF"sv, "audio/aiff"},
      {"ID3", "\xFF\xFF\xFF", "audio/mpeg"},
      {"OggS\0"sv, "\xFF\xFF\xFF\xFF\xFF", "application/ogg"},
      {"MThd\0\0\0\x06"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", "audio/midi"},
      {"RIFF\0\0\0\0AVI "sv, "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF"sv, "video/avi"},
      {"RIFF\0\0\0\0WAVE"sv, "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF"sv, "audio/wave"},
  };
  for (const Masked& m : kMasked) {
    if (maskedMatch(data, 0, m.pattern, m.mask)) return std::string(m.type);
  }
  if (mp4Match(data)) return "video/mp4";
  if (exactMatch(data, "\x1A\x45\xDF\xA3")) return "video/webm";
  if (data.size() >= 36 && data.substr(34, 2) == "LP") return "application/vnd.ms-fontobject";

  static constexpr std::pair<std::string_view, std::string_view> kExact2[] = {
      {"\0\1\0\0"sv, "font/ttf"},
      {"OTTO", "font/otf"},
      {"ttcf", "font/collection"},
      {"wOFF", "font/woff"},
      {"wOF2", "font/woff2"},
      {"\x1F\x8B\x08", "application/x-gzip"},
      {"PK\x03\x04", "application/zip"},
      {"Rar!\x1A\x07\0"sv, "application/x-rar-compressed"},
      {"Rar!\x1A\x07\x01\0"sv, "application/x-rar-compressed"},
      {"\0asm"sv, "application/wasm"},
  };
  for (const auto& [p, t] : kExact2) {
    if (exactMatch(data, p)) return std::string(t);
  }
  // One binary byte is enough for the generic type. Empty input never enters the loop and is
  // reported as plain text.
  for (size_t i = ws; i < data.size(); ++i) {
    if (isBinary(static_cast<unsigned char>(data[i]))) return "application/octet-stream";
  }
  return std::string(kText);
}

}  // namespace cv::backend
