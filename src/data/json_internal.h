// JSON helpers shared by the data module's writers and readers (simdjson DOM for reading).
#pragma once

#include <cstdint>
#include <simdjson.h>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json_writer.h"
#include "data/field_config.h"
#include "data/frame_meta.h"
#include "data/labels.h"

namespace cv::data {
class Frame;
}  // namespace cv::data

namespace cv::data::internal {

using simdjson::dom::element;

// Labels as a JSON object, keys ascending, their texts quoted byte for byte as the frame
// encodings quote names and refIds (json::AppendQuotedBytes).
void AppendLabels(std::string& out, const Labels& labels);

// Parses `json` (copied into the parser's padded buffer) and returns its root. Integers beyond 64
// bits read as the float of the same value.
Result<element> Parse(simdjson::dom::parser& parser, std::string_view json);
// True when `text` holds exactly one JSON value, as Parse reads it.
bool IsOneValue(simdjson::dom::parser& parser, std::string_view text);
// Writes `text` as it is when it holds exactly one JSON value; otherwise fails naming `what`, as
// text copied in raw would leave the whole document unreadable.
Status WriteRawValue(json::Writer& w, std::string_view text, std::string_view what);
Error JsonError(std::string_view what, simdjson::error_code ec);
// Parses `json` and hands its root to `read`, which returns a Result.
template <class Read>
auto ParseWith(std::string_view json, Read&& read) -> decltype(read(element())) {
  simdjson::dom::parser parser;
  auto root = Parse(parser, json);
  if (!root) return Unexpected(root.error());
  return read(*root);
}

// Compact text of any JSON value.
std::string Raw(element e);

Result<std::string> GetString(element e, std::string_view what);
Result<bool> GetBool(element e, std::string_view what);
Result<double> GetNumber(element e, std::string_view what);  // any JSON number
Result<int64_t> GetInt(element e, std::string_view what);    // an integral JSON number

Result<Labels> ReadLabels(element e);
Result<FieldConfig> ReadFieldConfig(element e);
// The members of a FieldConfig without braces, and one member read (false: not a config key);
// a QueryStat is a FieldConfig object plus "value".
Status WriteFieldConfigMembers(json::Writer& w, const FieldConfig& c);
Result<bool> ReadFieldConfigMember(std::string_view key, element value, FieldConfig& c);
Result<FrameMeta> ReadFrameMeta(element e);

// A frame object in the frame JSON form; after an error the frame must not be used.
Status ReadFrame(element e, Frame& frame);

// RFC 3339 with as many fraction digits as needed, always UTC ("Z").
std::string FormatRFC3339(std::chrono::sys_time<std::chrono::nanoseconds> t);
Result<std::chrono::sys_time<std::chrono::nanoseconds>> ParseRFC3339(std::string_view text);

}  // namespace cv::data::internal
