// The build information of the plugin, for the user agent: the app sits above this module, so
// it hands the information down once at start, before clients are built. Safe for concurrent use.
#pragma once

#include <functional>
#include <string>

#include "core/error.h"

namespace cv::httpclient {

struct PluginBuildInfo {
  std::string plugin_id;
  std::string version;
};
using BuildInfoFunc = std::function<Result<PluginBuildInfo>()>;
// The default fails with "build info was not set when this was compiled".
void SetBuildInfoSource(BuildInfoFunc source);
Result<PluginBuildInfo> ReadBuildInfo();

}  // namespace cv::httpclient
