/*
 * Keeps one process-wide source function behind a mutex; each read calls it afresh and caches
 * nothing.
 */
#include "httpclient/hooks.h"

#include <mutex>

namespace cv::httpclient {
namespace {

struct BuildInfoSource {
  std::mutex mu;
  BuildInfoFunc source;
};

BuildInfoSource& buildInfo() {
  static BuildInfoSource* b =
      new BuildInfoSource();  // never destroyed: clients may outlive statics
  return *b;
}

}  // namespace

void SetBuildInfoSource(BuildInfoFunc source) {
  std::lock_guard lock(buildInfo().mu);
  buildInfo().source = std::move(source);
}

Result<PluginBuildInfo> ReadBuildInfo() {
  BuildInfoFunc source;
  {
    // Held only for the copy: a source that itself calls SetBuildInfoSource would otherwise
    // deadlock.
    std::lock_guard lock(buildInfo().mu);
    source = buildInfo().source;
  }
  // Calling an empty function would throw std::bad_function_call.
  if (!source) return Unexpected(NewError("build info was not set when this was compiled"));
  return source();
}

}  // namespace cv::httpclient
