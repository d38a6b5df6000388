// Traffic capture of data queries that ask for it: the HTTP exchanges (and reported statements) of
// the call are returned to the host as an HTTP Archive, in the metadata of an extra empty frame.
#pragma once

#include <memory>
#include <string_view>

#include "backend/handler.h"
#include "log/log.h"

namespace cv::backend {

inline constexpr std::string_view kHARCaptureHeader = "X-Corvane-HAR-Capture";
inline constexpr std::string_view kHARRefIDPrefix = "__har__";

// Active for data queries whose header map holds kHARCaptureHeader with the exact value "true";
// every other call passes unchanged. A captured query answers no call error: the handler's error
// travels in the capture answer (refID "__har__" + the data source's UID), whose frame's custom
// metadata holds "har" and, on failure, "queryError". A real answer under that refID is kept, and
// the clash is logged as a warning through `logger`.
std::shared_ptr<HandlerMiddleware> NewHARCaptureMiddleware(log::Logger logger = log::Default());

}  // namespace cv::backend
