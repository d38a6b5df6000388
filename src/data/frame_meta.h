// Metadata of a frame (FrameMeta) and the records inside it, with their JSON forms. Plain value
// types; no locks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json_writer.h"
#include "data/field_config.h"

namespace cv::data {

// The data shape of a frame; known values below, any other text has an empty kind.
using FrameType = std::string;
inline constexpr std::string_view kFrameTypeTimeSeriesWide = "timeseries-wide";
inline constexpr std::string_view kFrameTypeTimeSeriesLong = "timeseries-long";
inline constexpr std::string_view kFrameTypeTimeSeriesMany = "timeseries-many";
inline constexpr std::string_view kFrameTypeTimeSeriesMulti = "timeseries-multi";
inline constexpr std::string_view kFrameTypeNumericWide = "numeric-wide";
inline constexpr std::string_view kFrameTypeNumericLong = "numeric-long";
inline constexpr std::string_view kFrameTypeNumericMulti = "numeric-multi";
inline constexpr std::string_view kFrameTypeLogLines = "log-lines";

// "timeseries", "numeric" or empty.
std::string_view FrameTypeKind(std::string_view type);
bool IsTimeSeries(std::string_view type);
bool IsNumeric(std::string_view type);
bool IsLogs(std::string_view type);
bool IsKnownType(std::string_view type);

struct FrameTypeVersion {
  uint32_t major = 0;
  uint32_t minor = 0;
  bool Less(const FrameTypeVersion& o) const {
    return major < o.major || (major == o.major && minor < o.minor);
  }
  bool Greater(const FrameTypeVersion& o) const { return o.Less(*this); }
  bool IsZero() const { return major == 0 && minor == 0; }
  std::string String() const;  // "0.1"
  bool operator==(const FrameTypeVersion&) const = default;
};

enum class NoticeSeverity : int { Info = 0, Warning = 1, Error = 2 };
// "info", "warning", "error"; any other value gives "".
std::string_view NoticeSeverityText(NoticeSeverity s);
// Fails with "unrecognized notice severity <text>".
Result<NoticeSeverity> NoticeSeverityFromText(std::string_view text);

enum class InspectType : int { None = 0, Meta = 1, Error = 2, Data = 3, Stats = 4 };
std::string_view InspectTypeText(InspectType t);  // "", "meta", "error", "data", "stats"

struct Notice {
  NoticeSeverity severity = NoticeSeverity::Info;
  std::string text{};
  std::string link{};
  InspectType inspect = InspectType::None;
  bool operator==(const Notice&) const = default;
};

// A FieldConfig with a value; its JSON is the config's members followed by "value".
struct QueryStat : FieldConfig {
  double value = 0;  // NaN or an infinity makes the JSON encoding fail

  QueryStat& SetDecimals(uint16_t n) {
    FieldConfig::SetDecimals(n);
    return *this;
  }
  QueryStat& SetMin(ConfFloat64 v) {
    FieldConfig::SetMin(v);
    return *this;
  }
  QueryStat& SetMax(ConfFloat64 v) {
    FieldConfig::SetMax(v);
    return *this;
  }
  QueryStat& SetFilterable(bool b) {
    FieldConfig::SetFilterable(b);
    return *this;
  }
  bool operator==(const QueryStat&) const = default;
};

struct FrameMeta {
  FrameType type{};
  FrameTypeVersion type_version{};  // always written, as [major,minor]
  std::string path{};
  std::string path_separator{};
  std::string custom{};  // JSON text; empty = absent
  std::vector<QueryStat> stats{};
  std::vector<Notice> notices{};
  std::string channel{};
  std::string preferred_visualization{};
  std::string preferred_visualization_plugin_id{};
  std::string executed_query_string{};
  std::string data_topic{};
  std::vector<int64_t> unique_row_id_fields{};
  bool operator==(const FrameMeta&) const = default;
};

// Compact JSON, keys in declared order, empty members left out (but "typeVersion").
// Fails on a non-finite stat value; the writer then holds a partial value to discard.
Status WriteJSON(json::Writer& w, const FrameMeta& meta);
Status WriteJSON(json::Writer& w, const Notice& notice);
Status WriteJSON(json::Writer& w, const QueryStat& stat);
Result<std::string> MarshalJSON(const FrameMeta& meta);
Result<FrameMeta> FrameMetaFromJSON(std::string_view json);
Result<Notice> NoticeFromJSON(std::string_view json);

}  // namespace cv::data
