/*
 * Reads the profiling settings from environment variables and applies them to the process.
 * ReadProfilerSettings takes its variables through a lookup function, so it can run against values
 * other than the real environment. SetupProfiler returns at once when profiling is off; otherwise
 * it sets the sampling rates first and then tries to start the server, at most once per process.
 */
#include "profiling/profiler.h"

#include <charconv>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "core/strings.h"
#include "profiling/contention.h"
#include "profiling/heap_profiler.h"
#include "profiling/server.h"

namespace cv::profiling {

namespace {

constexpr std::string_view kOldSwitch = "CV_PLUGINS_PROFILER";
constexpr std::string_view kSwitch = "CV_PLUGIN_PROFILING_ENABLED";
constexpr std::string_view kOldPort = "CV_PLUGINS_PROFILER_PORT";
constexpr std::string_view kPort = "CV_PLUGIN_PROFILING_PORT";
constexpr std::string_view kBlockRate = "CV_PLUGIN_PROFILING_BLOCK_RATE";
constexpr std::string_view kMutexRate = "CV_PLUGIN_PROFILING_MUTEX_RATE";

// Parses a decimal integer as Go's strconv.Atoi does, with its error texts.
Result<int64_t> parseInteger(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Syntax is judged before range, and text left over after the number counts as bad syntax:
  // "99999999999999999999" is out of range, but "99999999999999999999x" is invalid syntax.
  if (digits.empty() || digits.starts_with('+') || end != digits.data() + digits.size() ||
      (ec != std::errc() && ec != std::errc::result_out_of_range)) {
    return Unexpected(
        NewError(fmt::format("strconv.Atoi: parsing {}: invalid syntax", Quote(text))));
  }
  if (ec == std::errc::result_out_of_range) {
    return Unexpected(
        NewError(fmt::format("strconv.Atoi: parsing {}: value out of range", Quote(text))));
  }
  return value;
}

// Unset, empty and unreadable values all give 0, but only an unreadable one is logged. Negative
// numbers are passed on as they are.
int64_t rateFrom(const EnvLookup& env, std::string_view name, const log::Logger& logger) {
  const std::optional<std::string> text = env(name);
  if (!text || text->empty()) return 0;
  Result<int64_t> value = parseInteger(*text);
  if (!value) {
    logger.Error("Failed to parse environment variable as integer", "envVar", name, "error",
                 value.error());
    return 0;
  }
  return *value;
}

// Owned for the life of the process: the server is never shut down.
std::unique_ptr<ProfileServer>& runningServer() {
  // The holder is allocated and never deleted, so no static destructor stops the server or joins
  // its thread while the process exits.
  static auto* server = new std::unique_ptr<ProfileServer>();
  return *server;
}

}  // namespace

std::optional<std::string> ProcessEnv(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

ProfilerSettings ReadProfilerSettings(std::string_view plugin_id, const EnvLookup& env,
                                      const log::Logger& logger) {
  ProfilerSettings s;
  // The old switch wins by being set at all: if it names another plugin, profiling stays off here
  // even when the new switch is "true".
  if (const std::optional<std::string> old = env(kOldSwitch)) {
    s.enabled = *old == plugin_id;
    if (s.enabled) {
      logger.Warn(
          "Use of CV_PLUGINS_PROFILER environment variable is deprecated and won't be supported "
          "in the future. Please use CV_PLUGIN_PROFILING_ENABLED instead.");
    }
  } else {
    // Only the exact text "true" enables; "1" or "TRUE" does not.
    s.enabled = env(kSwitch) == std::optional<std::string>("true");
  }
  if (!s.enabled) return s;

  // A port variable that is set but empty is kept as an empty string, which makes the server pick
  // a free port. The default applies only when neither variable is set.
  if (const std::optional<std::string> old_port = env(kOldPort)) {
    s.port = *old_port;
    logger.Warn(
        "Use of CV_PLUGINS_PROFILER_PORT environment variable is deprecated and won't be "
        "supported in the future. Please use CV_PLUGIN_PROFILING_PORT instead.");
  } else if (const std::optional<std::string> port = env(kPort)) {
    s.port = *port;
  } else {
    s.port = std::string(kDefaultProfilerPort);
  }
  s.block_rate = rateFrom(env, kBlockRate, logger);
  s.mutex_rate = rateFrom(env, kMutexRate, logger);
  const std::optional<std::string> bind = env(kBindAddressVariable);
  s.bind_address = bind && !bind->empty() ? *bind : std::string(kDefaultBindAddress);
  return s;
}

void SetupProfiler(std::string_view plugin_id) {
  const log::Logger& logger = log::Default();
  const ProfilerSettings s = ReadProfilerSettings(plugin_id, ProcessEnv, logger);
  if (!s.enabled) return;
  logger.Info("Profiling enabled", "port", s.port, "blockProfileRate", s.block_rate,
              "mutexProfileRate", s.mutex_rate);
  SetBlockProfileRate(s.block_rate);
  // A negative rate leaves the current mutex fraction untouched, while 0 is passed on.
  if (s.mutex_rate >= 0) SetMutexProfileFraction(s.mutex_rate);
  // A heap rate that is already positive is kept.
  if (MemProfileRate() <= 0) SetMemProfileRate(kDefaultMemProfileRate);

  static std::once_flag once;
  // A failed start returns normally and so uses up the flag: later calls set the rates again but
  // do not retry the server.
  std::call_once(once, [&s, logger] {
    Result<std::unique_ptr<ProfileServer>> server = ProfileServer::Start(s.bind_address, s.port);
    if (!server) {
      logger.Error("Error Running profiler", "error", server.error());
      return;
    }
    runningServer() = *std::move(server);
  });
}

}  // namespace cv::profiling
