// The locator: a copy of the executable that the host starts while a standalone server runs. It
// finds the server's address (the address variable, or "standalone.txt" beside the executable),
// prints a handshake line that sends the host there, and idles until it is killed.
#pragma once

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "core/error.h"

namespace cv::app {

struct LocatorSettings {
  std::string address;
  pid_t pid = 0;  // of the standalone server; 0 when "pid.txt" is missing or empty
};

// The directory of the running executable (symbolic links resolved). Fails with "cannot find
// executable path".
[[nodiscard]] Result<std::string> ExecutableDir();

// nullopt (the locator is off, silently) when neither the variable nor a non-empty
// "standalone.txt" in `exe_dir` gives an address. Fails with "read standalone file: %w",
// "address is empty", "read pid file: %w", "could not parse pid: %w" or "standalone server is not
// running".
[[nodiscard]] Result<std::optional<LocatorSettings>> LocatorSettingsFor(std::string_view plugin_id,
                                                                        const std::string& exe_dir);
// The settings beside this executable; an error is written as "Error: %s" through the plain
// logger and turns the locator off.
std::optional<LocatorSettings> ClientModeEnabled(std::string_view plugin_id);

// "1|2|tcp|ADDRESS|grpc\n", then "[2026-12-20 11:04:32] using address: ADDRESS\n" every
// `interval`, on `out`. Never returns.
[[noreturn]] void RunDummyPluginLocator(const std::string& address, std::FILE* out = stdout,
                                        std::chrono::seconds interval = std::chrono::seconds(10));

}  // namespace cv::app
