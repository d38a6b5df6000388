// Reading a large body while its reader works on what has arrived.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "httpclient/http.h"

namespace cv::httpclient {

// ReadAll's contract, with one difference: once `inline_bytes` have arrived, the rest of the body
// is read on a thread of its own, so that `after_read` (on the caller's thread) works on the
// bytes so far while the next ones arrive, instead of the two taking turns. A body shorter than
// `inline_bytes` is read as ReadAll reads it, without a thread. The reading thread stays at most
// 512 KiB ahead of the caller (what the kernel holds for the connection aside); its pieces are
// copied into `out` once. The profiler's labels of the caller's thread do not follow the reads.
[[nodiscard]] Status ReadAllAhead(const Context& ctx, BodyReader& body, std::string& out,
                                  size_t max_bytes, int64_t size_hint, size_t padding,
                                  const ReadObserver& after_read, size_t inline_bytes);

}  // namespace cv::httpclient
