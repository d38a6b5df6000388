// The two middlewares that log every call reaching the chain: the contextual logger middleware
// gathers the per-request attributes (plugin, endpoint, data source, user, what the host sent),
// and the logger middleware writes a start and a completion line through a logger carrying them.
// Chunked data queries pass both unlogged. Neither keeps state between calls.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "backend/handler.h"
#include "log/log.h"

namespace cv::backend {

std::shared_ptr<HandlerMiddleware> NewContextualLoggerMiddleware();

// Extra attributes for the start and completion lines, from the call's context and plugin context.
using LogAttributeExtractor =
    std::function<std::vector<log::Attr>(const Context& ctx, const PluginContext& plugin_context)>;

// "Plugin Request Started" (debug) and "Plugin Request Completed" (info, or error when the request
// status is error) with "status", "duration", "error" and "statusSource"; before the completion
// line of a data query, one "Partial data response error" line per failed answer.
std::shared_ptr<HandlerMiddleware> NewLoggerMiddleware(log::Logger logger,
                                                       LogAttributeExtractor extractor = nullptr);

}  // namespace cv::backend
