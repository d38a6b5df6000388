// The plain process logger of the development modes: one line on standard error, prefixed with
// the local date and time ("2026/12/20 11:04:32 message").
#pragma once

#include <string_view>

namespace cv::app {

void PlainLog(std::string_view message);
// Writes the line, then ends the process with status 1.
[[noreturn]] void PlainFatal(std::string_view message);

}  // namespace cv::app
