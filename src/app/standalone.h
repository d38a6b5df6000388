// The development modes that let a developer run the plugin under a debugger while the host uses
// it: a standalone server on TCP that leaves its address and process id beside the executable,
// and the locator, a copy started by the host that points the host at that server and idles.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "core/error.h"
#include "rpc/serve.h"
#include "rpc/server.h"

namespace cv::app {

inline constexpr std::string_view kStandaloneAddressFile = "standalone.txt";
inline constexpr std::string_view kStandalonePidFile = "pid.txt";

// The services of one serving, in the order the standalone server registers them (diagnostics,
// resource, data, stream, admission, conversion; only those offered), and the extra plugins,
// registered after them (an entry without a service is not a gRPC plugin and is skipped).
struct PluginSet {
  std::string plugin_id = "graphite";
  std::vector<rpc::PluginService> services;
  std::vector<rpc::PluginService> extra_plugins;
};

// "CV_PLUGIN_GRPC_ADDRESS_" + the plugin id upper-cased, "-" turned into "_".
std::string StandaloneAddressVariable(std::string_view plugin_id);
// Its value, also when set to the empty text; nullopt when unset.
std::optional<std::string> StandaloneAddressFromEnv(std::string_view plugin_id);

struct StandaloneSettings {
  std::string address;
  std::string plugin_dir;
};

// The plugin directory below `working_dir` ("pkg" steps up to its parent, a "dist" below is
// preferred) and the address: the variable when set, else a free loopback port. Walk errors are
// written through the plain logger ("findPluginDir error: %s"). Fails with "plugin directory not
// found for plugin ID: %s" or "get free port: %w".
[[nodiscard]] Result<StandaloneSettings> StandaloneSettingsFor(std::string_view plugin_id,
                                                               const std::string& working_dir);
// With `standalone` set: the settings for the working directory, or nullopt after writing
// "Error: %s" through the plain logger.
std::optional<StandaloneSettings> ServerModeEnabled(std::string_view plugin_id, bool standalone);

// The first "plugin.json" in lexical walk order whose "id" is `plugin_id`; its directory.
[[nodiscard]] Result<std::optional<std::string>> FindPluginDir(const std::string& root,
                                                               std::string_view plugin_id);

// The files are written with bits 0600, the address without a newline. Clean-ups treat a missing
// file as done.
[[nodiscard]] Status CreateStandaloneAddressFile(std::string_view address, const std::string& dir);
[[nodiscard]] Status CreateStandalonePIDFile(pid_t pid, const std::string& dir);
[[nodiscard]] Status CleanupStandaloneAddressFile(const std::string& dir);
[[nodiscard]] Status CleanupStandalonePIDFile(const std::string& dir);

// The executable's file name from "plugin.json" in `dir`, else from "datasource/plugin.json",
// whose value must begin with "../". Fails with "plugin.json is missing: executable" or
// "datasource should reference executable in root folder" (the first file's error wins when both
// fail).
[[nodiscard]] Result<std::string> ExecutableFromPluginJson(const std::string& dir);

// Kills (SIGKILL) every other running copy of the plugin that our user owns: a process whose
// executable is this process's own file or the file that the plugin directory's plugin.json
// names there. Each is logged ("Killing process: %d"); failures are printed and otherwise ignored.
void FindAndKillCurrentPlugin(const std::string& plugin_dir);

// Serves the set on TCP at `address` until SIGINT or SIGTERM, with "standalone.txt" and "pid.txt"
// in `plugin_dir` for the locator; both files are removed, and other copies stopped, on every way
// out after they were written. Fails with "standalone address must be specified", "directory must
// be specified", "create standalone address file: %w", "create standalone pid file: %w",
// "register extra plugin %q: %w" or the listen error.
[[nodiscard]] Status GracefulStandaloneServe(const std::string& address,
                                             const std::string& plugin_dir,
                                             const PluginSet& plugins,
                                             const rpc::ServerOptions& options);

}  // namespace cv::app
