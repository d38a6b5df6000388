/*
 * Turns a label set into text, a hash and JSON, and compares sets. Everything relies on the sorted
 * order of the underlying map, so equal sets give equal output however they were filled.
 */
#include "data/labels.h"

#include <fmt/format.h>

#include "core/json_writer.h"

namespace cv::data {

std::string Fingerprint::String() const {
  return fmt::format("{:016x}", value);
}

std::string Labels::String() const {
  std::string out;
  for (const auto& [k, v] : *this) {
    // After the first entry `out` holds at least '=', so this test is enough even for empty keys.
    if (!out.empty()) out += ", ";
    out += k;
    out += '=';
    out += v;
  }
  return out;
}

data::Fingerprint Labels::Fingerprint() const {
  constexpr uint64_t kPrime = 0x100000001b3;
  uint64_t h = 0xcbf29ce484222325;
  auto mix = [&h](std::string_view bytes) {
    for (unsigned char c : bytes) {
      // Multiplying before the xor is what makes this FNV-1; swapping the two lines would change
      // the fingerprints.
      h *= kPrime;
      h ^= c;
    }
    h *= kPrime;
    h ^= 0xff;  // separator, so {a: bc} and {ab: c} differ
  };
  for (const auto& [k, v] : *this) {
    mix(k);
    mix(v);
  }
  return {h};
}

bool Labels::Equals(const Labels& other) const {
  if (size() != other.size()) return false;
  // With equal sizes and unique keys, looking in one direction is enough.
  for (const auto& [k, v] : *this) {
    auto it = other.find(k);
    if (it == other.end() || it->second != v) return false;
  }
  return true;
}

bool Labels::Contains(const Labels& other) const {
  if (size() < other.size()) return false;
  for (const auto& [k, v] : other) {
    auto it = find(k);
    if (it == end() || it->second != v) return false;
  }
  return true;
}

std::string Labels::MarshalJSON() const {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  for (const auto& [k, v] : *this) w.Key(k).String(v);
  w.EndObject();
  return out;
}

}  // namespace cv::data
