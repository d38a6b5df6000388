// Hostile input for the data response reader; a response that reads is deep-copied, which
// writes and reads it again.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "data/data_response.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  cv::data::QueryDataResponse response;
  if (cv::data::UnmarshalJSON(input, response)) {
    auto copy = cv::data::DeepCopy(response);
    (void)copy;
  }
  return 0;
}
