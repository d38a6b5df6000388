// Labels: the dimensions of a series (a Graphite series' tags). Keys are kept sorted, so the text
// form, the fingerprint and the JSON form need no sorting. A plain value type; no locks.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace cv::data {

// 64-bit FNV-1 of a label set; String() is "%016x".
struct Fingerprint {
  uint64_t value = 0;
  std::string String() const;
  bool operator==(const Fingerprint&) const = default;
};

class Labels : public std::map<std::string, std::string> {
 public:
  using std::map<std::string, std::string>::map;

  // "a=1, b=2": keys ascending, no quoting; empty for an empty map.
  std::string String() const;
  data::Fingerprint Fingerprint() const;
  bool Equals(const Labels& other) const;
  // Every entry of `other` is here with the same value; every map contains the empty map.
  bool Contains(const Labels& other) const;
  Labels Copy() const { return *this; }
  // {"a":"1","b":"2"}: compact, keys ascending, {} when empty.
  std::string MarshalJSON() const;
};

}  // namespace cv::data
