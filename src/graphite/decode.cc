/*
 * Turns a response body into its decoded bytes, reading and inflating it in chunks so that the
 * compressed form is not held whole. Decode picks the path from the content encoding: a plain
 * read, zlib for gzip and raw deflate, or brotli. The two decompressors append to a shared Sink,
 * which stops them one byte past the cap. They report that stop as success, so Decode must compare
 * the final size with the cap before it returns the text.
 */
#include "graphite/decode.h"

#include <array>
#include <memory>
#include <zlib.h>

#include <brotli/decode.h>
#include <fmt/format.h>

namespace graphite {
namespace {

// Each decompressor keeps two buffers of this size on the stack, so a call needs over 128 KiB of
// it.
constexpr size_t kChunk = 64 * 1024;

cv::Error capError(int64_t cap) {
  return cv::NewError(fmt::format("resource response from Graphite exceeded {} bytes", cap));
}

// Appends decoded bytes and reports whether the cap is passed (the caller stops at once).
struct Sink {
  std::string& out;
  // The extra byte tells a body of exactly cap bytes from a longer one. With cap 100 the limit is
  // 101: if 90 bytes are held and 50 arrive, 11 are appended, Full() turns true and Decode rejects
  // 101 > 100.
  size_t limit;  // cap + 1
  bool Full() const { return out.size() >= limit; }
};

class ZlibStream {
 public:
  explicit ZlibStream(bool gzip) : gzip_(gzip) {
    stream_ = {};
    // Adding 16 to the window bits makes zlib expect a gzip header and trailer; negative bits mean
    // raw deflate with neither.
    ok_ = inflateInit2(&stream_, gzip ? 15 + 16 : -15) == Z_OK;
  }
  ~ZlibStream() {
    if (ok_) inflateEnd(&stream_);
  }
  // zlib's internal state is tied to this z_stream, and a copy would free it a second time.
  ZlibStream(const ZlibStream&) = delete;
  ZlibStream& operator=(const ZlibStream&) = delete;

  cv::Status Run(const cv::Context& ctx, cv::httpclient::BodyReader& body, Sink& sink) {
    if (!ok_) return cv::Unexpected(cv::NewError("zlib: cannot initialise the decompressor"));
    std::array<char, kChunk> in;
    std::array<char, kChunk> out;
    bool ended = false;  // the current stream reached its end
    bool any_input = false;
    while (true) {
      auto n = body.Read(ctx, in);
      if (!n) return cv::Unexpected(n.error());
      if (*n == 0) break;
      any_input = true;
      stream_.next_in = reinterpret_cast<Bytef*>(in.data());
      stream_.avail_in = static_cast<uInt>(*n);
      while (stream_.avail_in > 0) {
        if (ended) {
          // Raw deflate ends with its final block; gzip may carry another member.
          if (!gzip_) return cv::Ok();
          // Resetting only once more input is there lets a body that stops right after a member
          // count as complete. The reset also zeroes the totals that zlibError reads.
          inflateReset(&stream_);
          ended = false;
        }
        stream_.next_out = reinterpret_cast<Bytef*>(out.data());
        stream_.avail_out = static_cast<uInt>(out.size());
        const int rc = inflate(&stream_, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR)
          return cv::Unexpected(zlibError(rc));
        const size_t produced = out.size() - stream_.avail_out;
        // The size stays below the limit until Full() ends the run, so this subtraction cannot
        // wrap.
        sink.out.append(out.data(), std::min(produced, sink.limit - sink.out.size()));
        if (sink.Full()) return cv::Ok();
        if (rc == Z_STREAM_END) ended = true;
        // No progress is possible without more input, so go back to reading.
        if (rc == Z_BUF_ERROR && produced == 0) break;
      }
    }
    // An empty gzip body gives Eof, while an empty deflate body falls through to UnexpectedEof.
    if (!any_input && gzip_) return cv::Unexpected(cv::Eof());
    if (!ended) return cv::Unexpected(cv::UnexpectedEof());
    return cv::Ok();
  }

 private:
  cv::Error zlibError(int rc) const {
    const char* prefix = gzip_ ? "gzip" : "flate";
    if (gzip_ && stream_.total_in <= 10 && stream_.total_out == 0)
      return cv::NewError("gzip: invalid header");
    return cv::NewError(fmt::format("{}: {}", prefix, stream_.msg ? stream_.msg : zError(rc)));
  }

  bool gzip_;
  bool ok_ = false;
  z_stream stream_;
};

cv::Status brotli(const cv::Context& ctx, cv::httpclient::BodyReader& body, Sink& sink) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!state) return cv::Unexpected(cv::NewError("brotli: cannot initialise the decompressor"));
  std::array<char, kChunk> in;
  std::array<uint8_t, kChunk> out;
  BrotliDecoderResult rc = BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT;
  while (rc != BROTLI_DECODER_RESULT_SUCCESS) {
    auto n = body.Read(ctx, in);
    if (!n) return cv::Unexpected(n.error());
    if (*n == 0) break;
    size_t avail_in = *n;
    const uint8_t* next_in = reinterpret_cast<const uint8_t*>(in.data());
    // Runs on even with no input left while the decoder still holds output that did not fit. Bytes
    // after the end of the stream are ignored.
    do {
      size_t avail_out = out.size();
      uint8_t* next_out = out.data();
      rc = BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in, &avail_out, &next_out,
                                         nullptr);
      if (rc == BROTLI_DECODER_RESULT_ERROR)
        return cv::Unexpected(cv::NewError(fmt::format(
            "brotli: {}", BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state.get())))));
      const size_t produced = out.size() - avail_out;
      sink.out.append(reinterpret_cast<const char*>(out.data()),
                      std::min(produced, sink.limit - sink.out.size()));
      if (sink.Full()) return cv::Ok();
    } while (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT ||
             (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT && avail_in > 0));
  }
  if (rc != BROTLI_DECODER_RESULT_SUCCESS) return cv::Unexpected(cv::UnexpectedEof());
  return cv::Ok();
}

}  // namespace

cv::Result<std::string> Decode(const cv::Context& ctx, std::string_view content_encoding,
                               cv::httpclient::BodyReader& body, int64_t cap) {
  if (cap < 1) cap = kDefaultDecodeCap;
  std::string out;
  Sink sink{out, static_cast<size_t>(cap) + 1};
  cv::Status status;
  if (content_encoding.empty()) {
    // The plain read enforces the cap itself, so its size error is translated into the message the
    // compressed paths give.
    status = cv::httpclient::ReadAll(ctx, body, out, static_cast<size_t>(cap));
    if (!status && cv::As<cv::httpclient::BodyTooLargeError>(status.error()) != nullptr)
      return cv::Unexpected(capError(cap));
  } else if (content_encoding == "gzip" || content_encoding == "deflate") {
    ZlibStream stream(content_encoding == "gzip");
    status = stream.Run(ctx, body, sink);
  } else if (content_encoding == "br") {
    status = brotli(ctx, body, sink);
  } else {
    return cv::Unexpected(
        cv::NewError(fmt::format("unexpected encoding type {}", content_encoding)));
  }
  if (!status) return cv::Unexpected(status.error());
  if (out.size() > static_cast<size_t>(cap)) return cv::Unexpected(capError(cap));
  return out;
}

}  // namespace graphite
