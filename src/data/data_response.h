// The answer to a data query: per refId a DataResponse with the query's frames or its error, and
// the JSON form of both records (used for deep copies and wherever a response is written as a
// JSON document). Plain value types; no locks.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json_writer.h"
#include "data/frame.h"

namespace cv::data {

struct DataResponse {
  // Absent (never set) differs from empty in the JSON form: only a present list writes "frames".
  std::optional<Frames> frames{};
  std::optional<Error> error{};
  int status = 0;              // HTTP-like; 0 = unset
  std::string error_source{};  // "plugin", "downstream" or empty
};

// The frame encoding the host asked for; carried, never written to JSON.
enum class DataFrameFormat : int { Arrow = 0, JSON = 1 };

struct QueryDataResponse {
  std::optional<std::map<std::string, DataResponse>> responses{};  // refId -> response
  DataFrameFormat format = DataFrameFormat::Arrow;
};

// Append to `out`. On a frame error the bytes written so far stay in `out` with the error.
[[nodiscard]] Status AppendJSON(std::string& out, const DataResponse& response);
[[nodiscard]] Status AppendJSON(std::string& out, const QueryDataResponse& response);
// The bytes so far are in `partial` (when given) even on error.
[[nodiscard]] Result<std::string> MarshalJSON(const DataResponse& response,
                                              std::string* partial = nullptr);
[[nodiscard]] Result<std::string> MarshalJSON(const QueryDataResponse& response,
                                              std::string* partial = nullptr);
[[nodiscard]] Status WriteJSON(json::Writer& w, const DataResponse& response);
[[nodiscard]] Status WriteJSON(json::Writer& w, const QueryDataResponse& response);
// For a writer's omit-when-empty test.
inline bool IsEmpty(const DataResponse& r) {
  return !r.error && !r.frames;
}
inline bool IsEmpty(const QueryDataResponse& r) {
  return !r.responses;
}

// Fills response.responses (format untouched); after an error it holds what was read so far.
[[nodiscard]] Status UnmarshalJSON(std::string_view json, QueryDataResponse& response);

// Through the JSON form: frames, error text, status and source; an unencodable response copies
// as an empty one.
DataResponse DeepCopy(const DataResponse& response);
QueryDataResponse DeepCopy(const QueryDataResponse& response);
void DeepCopyInto(const QueryDataResponse& source, QueryDataResponse& target);

}  // namespace cv::data
