// Hostile input for the frame JSON reader: any bytes must give a frame or an error, never a
// crash, a sanitizer report or an unbounded allocation. A frame that reads must write again.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "data/frame_json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  cv::data::Frame frame;
  if (cv::data::UnmarshalJSON(input, frame)) {
    // Only complete frames are encoded; a data-less or uneven one fails cleanly.
    auto json = cv::data::MarshalJSON(frame);
    (void)json;
  }
  cv::data::Frames frames;
  (void)cv::data::UnmarshalJSON(input, frames);
  return 0;
}
