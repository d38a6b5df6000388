// Compressed bodies for the tests of Content-Encoding handling.
#pragma once

#include <string>
#include <string_view>
#include <zlib.h>

namespace graphite::test {

// window_bits 15 + 16 gives gzip, -15 raw DEFLATE.
inline std::string ZlibCompress(std::string_view in, int window_bits) {
  // Zeroed, so that zlib uses its own allocators.
  z_stream s{};
  deflateInit2(&s, Z_BEST_COMPRESSION, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY);
  // deflateBound covers the worst case for this input, so the single deflate call with Z_FINISH
  // can write the whole stream without a loop that grows the buffer.
  std::string out(deflateBound(&s, in.size()) + 32, '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  s.avail_in = static_cast<uInt>(in.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  deflate(&s, Z_FINISH);
  // Cuts the spare room off; trailing zero bytes would otherwise follow the stream.
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}
inline std::string GzipOf(std::string_view in) {
  return ZlibCompress(in, 15 + 16);
}
inline std::string DeflateOf(std::string_view in) {
  return ZlibCompress(in, -15);
}

}  // namespace graphite::test
