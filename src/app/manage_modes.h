// The choice of mode once info mode is ruled out: the standalone server when the flag asks and a
// plugin directory is found, else the locator when a standalone address is known, else plugin
// mode. Tracing is not touched here: shutting it down after the mode ends is the caller's.
#pragma once

#include "app/standalone.h"
#include "core/error.h"
#include "rpc/server.h"

namespace cv::app {

// Serves `plugins` in the mode that the command line (SetCommandLine) and the environment select.
// Returns after the standalone server or plugin mode ends; the locator never returns. In plugin
// mode the extra plugins come first and a service of the same name replaces one of them.
// Fails only with the standalone server's errors (GracefulStandaloneServe).
[[nodiscard]] Status ServeInSelectedMode(const PluginSet& plugins,
                                         const rpc::ServerOptions& options);

}  // namespace cv::app
