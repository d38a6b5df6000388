/*
 * Picks one serving mode and runs it. The modes are tried in a fixed order: standalone server,
 * locator, then plugin mode, which first merges the extra plugins and the services into one list.
 */
#include "app/manage_modes.h"

#include <algorithm>
#include <string>

#include "app/flags.h"
#include "app/locator.h"
#include "app/plugin_mode.h"
#include "log/log.h"

namespace cv::app {
namespace {

std::vector<rpc::PluginService> pluginModeSet(const PluginSet& plugins) {
  std::vector<rpc::PluginService> set = plugins.extra_plugins;
  for (const rpc::PluginService& service : plugins.services) {
    auto same = std::find_if(set.begin(), set.end(),
                             [&](const rpc::PluginService& p) { return p.name == service.name; });
    // Replacing in place keeps the order: extras [a, data] with services [data, stream] give [a,
    // data, stream], where data is the service.
    if (same != set.end())
      *same = service;
    else
      set.push_back(service);
  }
  return set;
}

}  // namespace

Status ServeInSelectedMode(const PluginSet& plugins, const rpc::ServerOptions& options) {
  const Flags& flags = CommandLineFlags();
  if (auto standalone = ServerModeEnabled(plugins.plugin_id, flags.standalone))
    return GracefulStandaloneServe(standalone->address, standalone->plugin_dir, plugins, options);
  if (auto locator = ClientModeEnabled(plugins.plugin_id)) {
    log::Default().Debug("Running dummy plugin locator",
                         {{"addr", locator->address}, {"pid", std::to_string(locator->pid)}});
    // Does not return, so plugin mode never starts after it.
    RunDummyPluginLocator(locator->address);
  }
  ServePlugin(pluginModeSet(plugins), options);
  return Ok();
}

}  // namespace cv::app
