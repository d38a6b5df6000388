// Counts the host's calls by endpoint, request status and error source, after each call returns
// (a running call is not counted). Chunked data queries pass uncounted.
#pragma once

#include <memory>
#include <string_view>

#include "backend/handler.h"
#include "metrics/registry.h"
#include "metrics/vec.h"

namespace cv::backend {

// Defines <ns>_plugin_request_total in `registry` (defining it twice throws ProgrammingError).
std::shared_ptr<HandlerMiddleware> NewMetricsMiddleware(metrics::Registry& registry,
                                                        std::string_view ns,
                                                        bool include_plugin_id);
// Counts into an existing vector with the labels endpoint, status, status_source[, plugin_id].
std::shared_ptr<HandlerMiddleware> NewMetricsMiddleware(
    std::shared_ptr<metrics::CounterVec> counter, bool include_plugin_id);

}  // namespace cv::backend
