// Info mode: the flags buildinfo and version print the build information and end the process.
#pragma once

#include <cstdio>

#include "app/flags.h"
#include "core/error.h"

namespace cv::app {

// With `version` prints the version, otherwise the build info JSON, each with a newline. Fails
// with "get build info: %w".
[[nodiscard]] Status RunInfoMode(const Flags& flags, std::FILE* out = stdout);

}  // namespace cv::app
