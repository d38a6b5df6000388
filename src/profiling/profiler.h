// Turning profiling on at start: the settings from the environment, the runtime's sampling
// rates, and the profile server in the background. Called once, before tracing is set up.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "log/log.h"

namespace cv::profiling {

inline constexpr std::string_view kDefaultProfilerPort = "6060";
// The profile server listens on loopback unless this names another address ("0.0.0.0" for every
// interface): profiles and the command line tell a lot about the process, and the server has no
// access control of its own.
inline constexpr std::string_view kBindAddressVariable = "CV_PLUGIN_PROFILING_BIND_ADDRESS";
inline constexpr std::string_view kDefaultBindAddress = "127.0.0.1";

struct ProfilerSettings {
  bool enabled = false;
  std::string port;
  int64_t block_rate = 0;
  int64_t mutex_rate = 0;
  std::string bind_address;
};

// nullopt when the variable is not set; "" when it is set to nothing.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;
std::optional<std::string> ProcessEnv(std::string_view name);

// Reads the settings and writes the warnings and errors of reading them to `logger`. When
// profiling is not enabled the rest is not read.
ProfilerSettings ReadProfilerSettings(std::string_view plugin_id, const EnvLookup& env,
                                      const log::Logger& logger);

// Reads the settings from the process environment and, when enabled, logs "Profiling enabled",
// sets the heap, block and mutex sampling and starts the profile server, which lives until the
// process ends. A server that cannot listen is logged ("Error Running profiler") and the plugin
// goes on without it.
void SetupProfiler(std::string_view plugin_id);

}  // namespace cv::profiling
