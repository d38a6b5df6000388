// The Apache Arrow IPC file encoding of a frame: one self-contained file per frame, the frame's
// name, refId and meta in the schema metadata, each field's labels, config and type hint in its
// field metadata, all rows in one record batch (none for zero rows), no compression. Encoding
// only reads the frame, so frames may be encoded on several threads at once.
#pragma once

#include <string>
#include <vector>

#include "core/error.h"
#include "data/frame.h"

namespace cv::data {

// Appends the Arrow file of `frame` to `out` (reserving its exact size first, so a reused buffer
// keeps its capacity). A malformed frame or a config/meta that cannot be encoded fails and
// leaves `out` as it was.
[[nodiscard]] Status WriteArrowFile(const Frame& frame, std::string& out);
[[nodiscard]] Result<std::string> MarshalArrow(const Frame& frame);
// One file per frame, in order; an absent frame fails with "frame can not be nil".
[[nodiscard]] Result<std::vector<std::string>> MarshalArrow(const Frames& frames);

}  // namespace cv::data
