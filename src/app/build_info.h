// Build information stamped into the executable at build time as one JSON text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace cv::app {

inline constexpr std::string_view kPluginId = "graphite";

struct Info {
  int64_t time = 0;       // milliseconds since the Unix epoch; JSON "time"
  std::string plugin_id;  // JSON "pluginID"
  std::string version;    // JSON "version"
  std::string commit;     // JSON "commit": the git commit the executable was built from
};

// The stamp of this executable; empty in a program built without one.
std::string_view BuildInfoStamp();

// Fails with "build info was not set when this was compiled" for an empty stamp and with the
// parse error for a stamp that is not a JSON object of these keys.
[[nodiscard]] Result<Info> ParseBuildInfo(std::string_view stamp);
[[nodiscard]] inline Result<Info> GetBuildInfo() {
  return ParseBuildInfo(BuildInfoStamp());
}

// Compact JSON; zero or empty members are left out.
std::string BuildInfoJson(const Info& info);

}  // namespace cv::app
