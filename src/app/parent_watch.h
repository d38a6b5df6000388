// The end of the process that started this one. A host killed outright never calls Shutdown, and a
// plugin left behind would keep its socket, its threads and its connections for ever.
#pragma once

#include <functional>

namespace cv::app {

// Runs `on_gone` once, on a thread of its own, when the parent process has ended (at once when it
// already has). Returns false, and watches nothing, when the parent is outside this process's view.
bool WatchParent(std::function<void()> on_gone);

}  // namespace cv::app
