// The plugin-RPC layer's own logger: JSON lines in the process format on the standard error the
// process started with, at every level down to trace (the default logger drops trace lines).
#pragma once

#include "log/log.h"

namespace cv::rpc {

const log::Logger& LayerLogger();

}  // namespace cv::rpc
