// Reading served profiles back in tests: gunzip, parse with the generated pprof classes, and look
// at samples by the functions on their stacks.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>
#include <zlib.h>

#include <gtest/gtest.h>

#include "pprof/profile.pb.h"

namespace cv::profiling::testing {

inline std::string Gunzip(std::string_view gz) {
  z_stream zs{};
  // 15 is the largest window size, and adding 16 makes zlib expect a gzip header and trailer
  // instead of its own format.
  EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  // The cast is needed because zlib declares the input pointer non-const; inflate only reads
  // through it.
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = static_cast<uInt>(gz.size());
  std::string out;
  char buf[65536];
  int rc = Z_OK;
  // Each pass yields at most 65536 bytes, so 100000 bytes take two passes: 65536, then 34464.
  // Truncated input ends the loop with an error code once no progress is possible, and the check
  // after the loop reports it.
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  }
  inflateEnd(&zs);
  EXPECT_EQ(rc, Z_STREAM_END) << "not a complete gzip stream";
  return out;
}

inline perftools::profiles::Profile ParseGzippedProfile(std::string_view gz) {
  perftools::profiles::Profile p;
  EXPECT_TRUE(p.ParseFromString(Gunzip(gz))) << "not a pprof Profile message";
  return p;
}

// "type/unit" of each sample type, and of the period type after a ";".
inline std::string TypesOf(const perftools::profiles::Profile& p) {
  std::string out;
  for (const auto& t : p.sample_type()) {
    if (!out.empty()) out += ",";
    out += p.string_table(t.type()) + "/" + p.string_table(t.unit());
  }
  out +=
      ";" + p.string_table(p.period_type().type()) + "/" + p.string_table(p.period_type().unit());
  return out;
}

// Function names of a sample's stack, innermost first ("?" for unnamed locations).
inline std::vector<std::string> StackOf(const perftools::profiles::Profile& p,
                                        const perftools::profiles::Sample& s) {
  // Samples refer to locations, and locations to functions, by id and not by position, hence the
  // two maps. The pointers lead into `p`.
  std::map<uint64_t, const perftools::profiles::Location*> locations;
  for (const auto& l : p.location()) locations[l.id()] = &l;
  std::map<uint64_t, std::string> functions;
  for (const auto& f : p.function()) functions[f.id()] = p.string_table(f.name());
  std::vector<std::string> names;
  for (uint64_t id : s.location_id()) {
    // at() throws on an id the profile doesn't define, so a broken reference fails the test
    // instead of passing as "?".
    const auto* l = locations.at(id);
    names.push_back(l->line_size() > 0 ? functions.at(l->line(0).function_id()) : "?");
  }
  return names;
}

// Samples with a frame whose name contains `function`.
inline std::vector<const perftools::profiles::Sample*> SamplesIn(
    const perftools::profiles::Profile& p, std::string_view function) {
  // The pointers lead into `p`, so the profile must outlive the result.
  std::vector<const perftools::profiles::Sample*> out;
  for (const auto& s : p.sample()) {
    for (const std::string& name : StackOf(p, s)) {
      if (name.find(function) != std::string::npos) {
        out.push_back(&s);
        // One match is enough: a recursive function would otherwise add its sample several times
        // and inflate the sums.
        break;
      }
    }
  }
  return out;
}

// `index` is the position in the profile's list of sample types. No samples give 0, so callers
// that expect 0 check for an empty list first where the difference matters.
inline int64_t SumOf(const std::vector<const perftools::profiles::Sample*>& samples, int index) {
  int64_t sum = 0;
  for (const auto* s : samples) sum += s->value(index);
  return sum;
}

inline std::map<std::string, std::string> StringLabels(const perftools::profiles::Profile& p,
                                                       const perftools::profiles::Sample& s) {
  std::map<std::string, std::string> out;
  for (const auto& l : s.label()) {
    // String index 0 means the label holds no string, as with numeric labels, which are left out.
    if (l.str() != 0) out[p.string_table(l.key())] = p.string_table(l.str());
  }
  return out;
}

}  // namespace cv::profiling::testing
