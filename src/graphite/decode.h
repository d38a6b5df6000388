// Reading a Graphite answer body as its Content-Encoding says, under a cap on the decoded size (so
// a small compressed body cannot expand without bound). Any thread; one body per call.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "httpclient/http.h"

namespace graphite {

// The cap used when the given one is below 1.
inline constexpr int64_t kDefaultDecodeCap = 33554432;

// The decoded body. `content_encoding` is matched exactly: "" (identity), "gzip" (RFC 1952, also
// several members in a row), "deflate" (raw RFC 1951), "br"; any other value fails with
// "unexpected encoding type <value>". More than `cap` decoded bytes fail with "resource response
// from Graphite exceeded <cap> bytes"; exactly `cap` are accepted. A body that ends inside the
// compressed stream fails with UnexpectedEof(); read errors of the body are returned as they are.
// Does not close the body.
cv::Result<std::string> Decode(const cv::Context& ctx, std::string_view content_encoding,
                               cv::httpclient::BodyReader& body, int64_t cap);

}  // namespace graphite
