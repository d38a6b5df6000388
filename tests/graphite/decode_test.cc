/*
 * Compresses known text in memory, feeds it to Decode through a string body and compares the
 * outcome. The decode helper passes on the encoding name and the size cap, so a check states just
 * input, cap and result. Refusals cover unknown names, damaged or cut streams, and output larger
 * than the cap.
 */
#include "graphite/decode.h"

#include <string>

#include <brotli/encode.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "graphite/compress.h"
#include "support/matchers.h"

namespace graphite {
namespace {

using cv::test::FailsWith;
using cv::test::Succeeds;

using test::DeflateOf;
using test::GzipOf;

std::string brotliOf(std::string_view in) {
  // size goes in as the capacity of out and comes back as the number of bytes written. Without the
  // resize below, the unused tail would follow the stream as zero bytes.
  size_t size = BrotliEncoderMaxCompressedSize(in.size());
  std::string out(size, '\0');
  BrotliEncoderCompress(1, 22, BROTLI_MODE_GENERIC, in.size(),
                        reinterpret_cast<const uint8_t*>(in.data()), &size,
                        reinterpret_cast<uint8_t*>(out.data()));
  out.resize(size);
  return out;
}

cv::Result<std::string> decode(std::string_view encoding, std::string body, int64_t cap) {
  auto reader = cv::httpclient::NewStringBody(std::move(body));
  return Decode(cv::Context::Background(), encoding, *reader, cap);
}

TEST(Decode, ReadsEachEncoding) {
  const std::string text = R"(["a.b","a.c"])";
  EXPECT_THAT(decode("", text, 0), Succeeds(text));
  EXPECT_THAT(decode("gzip", GzipOf(text), 0), Succeeds(text));
  // Two gzip members back to back decode as one text.
  EXPECT_THAT(decode("gzip", GzipOf("[1,") + GzipOf("2]"), 0), Succeeds("[1,2]"));
  EXPECT_THAT(decode("deflate", DeflateOf(text), 0), Succeeds(text));
  EXPECT_THAT(decode("br", brotliOf(text), 0), Succeeds(text));
}

TEST(Decode, RefusesUnknownEncodingsAndBrokenStreams) {
  EXPECT_THAT(decode("compress", "x", 0), FailsWith("unexpected encoding type compress"));
  // Names are matched case for case, so GZIP is refused although the body is valid gzip.
  EXPECT_THAT(decode("GZIP", GzipOf("x"), 0), FailsWith("unexpected encoding type GZIP"));
  EXPECT_THAT(decode("gzip", "not gzip at all", 0), FailsWith("gzip: invalid header"));
  const std::string gz = GzipOf(std::string(1000, 'x'));
  EXPECT_THAT(decode("gzip", gz.substr(0, gz.size() / 2), 0), FailsWith("unexpected EOF"));
  const std::string br = brotliOf(std::string(100000, 'y') + "z");
  EXPECT_THAT(decode("br", br.substr(0, br.size() - 3), 0), FailsWith("unexpected EOF"));
  EXPECT_THAT(decode("br", "\xff\xff\xff\xff", 0), FailsWith(::testing::StartsWith("brotli: ")));
}

TEST(Decode, CapsTheDecodedSize) {
  // 2048 bytes fill the cap exactly and pass; 2049 fail, whatever the encoding.
  const std::string exact(2048, 'a');
  for (const char* enc : {"", "gzip", "deflate", "br"}) {
    auto encode = [&](const std::string& s) {
      std::string_view e(enc);
      return e == "gzip" ? GzipOf(s) : e == "deflate" ? DeflateOf(s) : e == "br" ? brotliOf(s) : s;
    };
    EXPECT_THAT(decode(enc, encode(exact), 2048), Succeeds(exact)) << enc;
    EXPECT_THAT(decode(enc, encode(exact + "a"), 2048),
                FailsWith("resource response from Graphite exceeded 2048 bytes"))
        << enc;
  }
  // A small compressed body that expands past the default cap.
  const std::string bomb = GzipOf(std::string(kDefaultDecodeCap + 1, '0'));
  // Shows that the body itself is under 1 MiB, so the failure below comes from the decoded size,
  // 33554433 bytes. A cap of 0 selects the default.
  ASSERT_LT(bomb.size(), 1u << 20);
  EXPECT_THAT(decode("gzip", bomb, 0),
              FailsWith("resource response from Graphite exceeded 33554432 bytes"));
}

}  // namespace
}  // namespace graphite
