// The three byte caps that bound every exchange of a data source: Graphite's render answers, its
// other answers, and the bodies of incoming resource calls. Read from the environment when an
// instance is built; immutable afterwards.
#pragma once

#include <cstdint>
#include <string_view>

#include "log/log.h"

namespace graphite {

inline constexpr int64_t kDefaultRenderResponseMaxBytes = 209715200;   // 200 MiB
inline constexpr int64_t kDefaultResourceResponseMaxBytes = 33554432;  // 32 MiB
inline constexpr int64_t kDefaultResourceRequestMaxBytes = 1048576;    // 1 MiB
inline constexpr int64_t kMinCapBytes = 1024;
inline constexpr int64_t kMaxCapBytes = 1073741824;  // 1 GiB

struct Caps {
  int64_t render_response_max_bytes = 0;
  int64_t resource_response_max_bytes = 0;
  int64_t resource_request_max_bytes = 0;

  // A zero or negative field reads as its default, so Caps{} behaves as the defaults.
  int64_t RenderResponse() const {
    return render_response_max_bytes > 0 ? render_response_max_bytes
                                         : kDefaultRenderResponseMaxBytes;
  }
  int64_t ResourceResponse() const {
    return resource_response_max_bytes > 0 ? resource_response_max_bytes
                                           : kDefaultResourceResponseMaxBytes;
  }
  int64_t ResourceRequest() const {
    return resource_request_max_bytes > 0 ? resource_request_max_bytes
                                          : kDefaultResourceRequestMaxBytes;
  }
};

// CV_PLUGIN_RENDER_RESPONSE_MAX_BYTES, CV_PLUGIN_RESOURCE_RESPONSE_MAX_BYTES and
// CV_PLUGIN_RESOURCE_REQUEST_MAX_BYTES, each through CapFromEnv.
Caps LoadCaps(const cv::log::Logger& logger = cv::log::Default());

// The variable as a decimal byte count in [1024, 1 GiB]: unset or empty gives `fallback` silently;
// text that is not a positive signed 64-bit decimal gives `fallback` with a warning; values outside
// the range are clamped with a warning. Never fails.
int64_t CapFromEnv(std::string_view name, int64_t fallback,
                   const cv::log::Logger& logger = cv::log::Default());

}  // namespace graphite
