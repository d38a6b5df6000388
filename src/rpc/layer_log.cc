#include "rpc/layer_log.h"

namespace cv::rpc {

const log::Logger& LayerLogger() {
  // Never destroyed: the thread that reports ignored interrupts may still log while the process
  // exits.
  static const log::Logger* logger = new log::Logger(log::NewWithLevel(log::Level::Trace));
  return *logger;
}

}  // namespace cv::rpc
