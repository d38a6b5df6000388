/*
 * Parses the stamp before writing, so a failure prints nothing, and lets the version flag win when
 * both are set.
 */
#include "app/info_mode.h"

#include "app/build_info.h"

namespace cv::app {

Status RunInfoMode(const Flags& flags, std::FILE* out) {
  auto info = GetBuildInfo();
  if (!info) return Unexpected(Wrap("get build info: ", info.error()));
  std::string text = flags.version ? info->version : BuildInfoJson(*info);
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
  return Ok();
}

}  // namespace cv::app
