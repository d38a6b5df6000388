/*
 * Builds the whole line before writing and flushing it, so the text is out before PlainFatal ends
 * the process.
 */
#include "app/plain_log.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

namespace cv::app {

void PlainLog(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line = stamp;
  line += message;
  // A message that brings its own newline doesn't get a second one.
  if (line.back() != '\n') line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void PlainFatal(std::string_view message) {
  PlainLog(message);
  std::exit(1);
}

}  // namespace cv::app
