// The standard process metrics of Linux, read from /proc at every collection: CPU time, memory,
// file descriptors, network bytes and start time, under the usual process_* names. A figure whose
// source cannot be read is left out of that collection. Safe to collect from many threads.
#pragma once

#include <memory>
#include <string>

#include "metrics/family.h"

namespace cv::metrics {

struct ProcessCollectorOpts {
  std::string ns;                   // prefixes every name with ns + "_" when not empty
  std::string proc_root = "/proc";  // another root lets tests feed fixture files
  std::string pid = "self";
};

std::shared_ptr<const Collector> NewProcessCollector(ProcessCollectorOpts opts = {});

}  // namespace cv::metrics
