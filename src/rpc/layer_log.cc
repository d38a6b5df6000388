#include "rpc/layer_log.h"

namespace cv::rpc {

const log::Logger& LayerLogger() {
  static const log::Logger logger = log::NewWithLevel(log::Level::Trace);
  return logger;
}

}  // namespace cv::rpc
