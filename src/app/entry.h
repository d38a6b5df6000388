// The process entry shared by the executable and its test builds: command line, info mode, then
// the serving entry given by the caller, and the exit status of the result.
#pragma once

#include <functional>

#include "app/flags.h"
#include "core/error.h"

namespace cv::app {

// Parses the command line (exit 2 on a bad flag, 0 after -h), runs info mode when asked (exit 0,
// or 1 through the plain logger), else `serve`. Returns the process's exit status: 0, or 1 after
// logging the error of `serve` as one error line.
int RunEntry(int argc, const char* const* argv, const std::function<Status(const Flags&)>& serve);

// The pluginv2 services the entry offers ("diagnostics", "resource", "data", "stream") as the
// generated bases, which answer every call "unimplemented": the serving entry until the handler
// chain is wired in.
Status ServeUnimplementedPlugin(const Flags& flags);

}  // namespace cv::app
