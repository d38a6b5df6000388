// Reading back what the capture wrote, for the HAR tests.
#pragma once

#include <simdjson.h>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace cv::har::testing {

// The parsed document; the parser must outlive the element.
inline simdjson::dom::element ParseHAR(simdjson::dom::parser& parser, const std::string& doc) {
  simdjson::dom::element root;
  const auto err = parser.parse(doc).get(root);
  EXPECT_EQ(err, simdjson::SUCCESS) << doc;
  return root;
}

inline simdjson::dom::array Entries(simdjson::dom::element root) {
  simdjson::dom::array entries;
  EXPECT_EQ(root["log"]["entries"].get(entries), simdjson::SUCCESS);
  return entries;
}

inline simdjson::dom::element At(simdjson::dom::array a, size_t i) {
  simdjson::dom::element e;
  EXPECT_EQ(a.at(i).get(e), simdjson::SUCCESS) << i;
  return e;
}

// The text at `pointer` (RFC 6901) of `e`, or "<missing>".
inline std::string Text(simdjson::dom::element e, std::string_view pointer) {
  std::string_view s;
  if (e.at_pointer(pointer).get(s) != simdjson::SUCCESS) return "<missing>";
  return std::string(s);
}

inline int64_t Int(simdjson::dom::element e, std::string_view pointer) {
  int64_t v = 0;
  EXPECT_EQ(e.at_pointer(pointer).get(v), simdjson::SUCCESS) << pointer;
  return v;
}

}  // namespace cv::har::testing
