// The JSON encoding of frames: a "schema" part (names, types, labels, config, meta) and a "data"
// part (the values, with side lists "entities" for NaN and infinities and "nanos" for
// sub-millisecond times), and its reader. The reader takes untrusted input: it answers every
// malformed document with an error and allocates in proportion to the input only.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json_writer.h"
#include "data/frame.h"

namespace cv::data {

enum class FrameInclude : int { All = 1, DataOnly = 2, SchemaOnly = 3 };

// Appends the frame's JSON to `out`. Any other FrameInclude value writes {}. On error (a
// malformed frame, a config or meta that cannot be encoded) `out` is restored to its old length.
[[nodiscard]] Status AppendFrameJSON(std::string& out, const Frame& frame,
                                     FrameInclude include = FrameInclude::All);
[[nodiscard]] Result<std::string> FrameToJSON(const Frame& frame, FrameInclude include);
[[nodiscard]] Result<std::string> MarshalJSON(const Frame& frame);
// [frame,frame,...]; an absent frame is null.
[[nodiscard]] Result<std::string> MarshalJSON(const Frames& frames);
// The frame as one value of a larger document.
[[nodiscard]] Status WriteJSON(json::Writer& w, const Frame& frame);

// Reads a frame; after an error the frame is incomplete and must not be used.
[[nodiscard]] Status UnmarshalJSON(std::string_view json, Frame& frame);
// Reads a JSON array of frames and appends them.
[[nodiscard]] Status UnmarshalJSON(std::string_view json, Frames& frames);

}  // namespace cv::data
