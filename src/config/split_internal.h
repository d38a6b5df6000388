// Splitting as the host's toggle and proxy lists are written: every separator cuts, so "" gives one
// empty piece and "a,,b" three pieces.
#pragma once

#include <string_view>
#include <vector>

namespace cv::config::internal {

inline std::vector<std::string_view> SplitAll(std::string_view s, char sep) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != sep) continue;
    pieces.push_back(s.substr(start, i - start));
    start = i + 1;
  }
  pieces.push_back(s.substr(start));
  return pieces;
}

}  // namespace cv::config::internal
