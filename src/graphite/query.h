// The query editor's model of one data query and the requests built from it: the render request,
// and createRequest, through which every request to Graphite is made. Pure functions of their
// arguments apart from debug log lines; any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/records.h"
#include "core/context.h"
#include "core/error.h"
#include "graphite/datasource_info.h"
#include "graphite/url.h"
#include "httpclient/http.h"
#include "log/log.h"

namespace graphite {

struct GraphiteQuery {
  std::string QueryType;
  std::optional<bool> TextEditor;
  std::string Target;
  std::string TargetFull;
  std::optional<bool> FromAnnotations;
  bool IsQuillbank = false;

  // queryType always; the others only when set and not empty or false.
  std::string ToJSON() const;
};

// Unknown keys are ignored and keys match without regard to ASCII case; a known key with a value
// of another JSON type fails, as does text that is not one JSON value.
cv::Result<GraphiteQuery> DecodeGraphiteQuery(std::string_view json);

struct ProcessedQuery {
  std::string target;                        // rewritten by FixIntervalFormat; empty when none
  std::optional<GraphiteQuery> target_less;  // the model, when it names no target
  bool is_quillbank = false;
};

// Fails with a plugin error "failed to decode the Graphite query: <cause>".
cv::Result<ProcessedQuery> ProcessQuery(const cv::backend::DataQuery& query,
                                        const cv::log::Logger& logger);

// '5m' -> '5min' and '1M' -> '1mon' inside single-quoted interval literals; nothing else changes.
std::string FixIntervalFormat(std::string_view target);

// Whole Unix seconds (floor) of both ends, in decimal.
std::pair<std::string, std::string> EpochToGraphiteTime(const cv::backend::TimeRange& range);

struct GraphiteRequest {
  std::optional<cv::httpclient::Request> req;  // absent without target or on error
  Values form;                                 // also set without target and on error
  std::optional<GraphiteQuery> target_less;
  std::string target;
  std::optional<cv::Error> error;
};

GraphiteRequest CreateGraphiteRequest(const cv::Context& ctx, const cv::backend::DataQuery& query,
                                      const DatasourceInfo& info, const cv::log::Logger& logger);

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// A request for `path` below the data source URL's path. With `params` (even empty) the configured
// query string is parsed, merged with them and re-encoded, keys ascending; without, it is kept byte
// for byte. An empty method is GET. Fails with a downstream error carrying the URL parser's error,
// or a plugin error "failed to create request: <cause>" after the info line "Failed to create
// request".
cv::Result<cv::httpclient::Request> CreateRequest(const cv::Context& ctx,
                                                  const DatasourceInfo& info,
                                                  const cv::log::Logger& logger,
                                                  std::string_view path, std::string_view method,
                                                  std::optional<std::string> body,
                                                  const Values* params, const HeaderList* headers);

}  // namespace graphite
