// Header edits for the chain's own links, whose names are canonical already (written so, or keys
// of another header): they skip the check that every public accessor makes of the name, which
// costs as much as the rest of a lookup.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "httpclient/http.h"

namespace cv::httpclient::internal {

struct HeaderAccess {
  static void Set(Header& h, std::string_view key, std::string value) {
    auto& values = h.slotOfKey(key);
    values.clear();
    values.push_back(std::move(value));
  }
  static void Add(Header& h, std::string_view key, std::string value) {
    h.slotOfKey(key).push_back(std::move(value));
  }
  static bool SetIfAbsent(Header& h, std::string_view key, std::string_view value) {
    return h.setIfAbsentKey(key, value);
  }
};

}  // namespace cv::httpclient::internal
