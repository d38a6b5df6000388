/*
 * Sorts frame type strings into kinds and turns frame metadata, with its notices and query
 * statistics, into JSON and back. Writing goes top down: the metadata writer calls the stat and
 * notice writers on one shared json::Writer and stops at the first error. Reading mirrors this on
 * a parsed simdjson tree, where small readers return either a complete value or an error. The key
 * names are spelled separately in writer and reader, so a change to one needs the same change in
 * the other.
 */
#include "data/frame_meta.h"

#include <cmath>

#include <fmt/format.h>

#include "data/json_internal.h"

namespace cv::data {

using internal::element;

// Matches whole strings exactly. Log lines and unknown types both give an empty view, so an empty
// result alone does not mean that the type is unknown. The views refer to string literals and stay
// valid for the whole run.
std::string_view FrameTypeKind(std::string_view type) {
  if (type == kFrameTypeTimeSeriesWide || type == kFrameTypeTimeSeriesLong ||
      type == kFrameTypeTimeSeriesMany || type == kFrameTypeTimeSeriesMulti) {
    return "timeseries";
  }
  if (type == kFrameTypeNumericWide || type == kFrameTypeNumericLong ||
      type == kFrameTypeNumericMulti) {
    return "numeric";
  }
  return "";
}

bool IsTimeSeries(std::string_view type) {
  return FrameTypeKind(type) == "timeseries";
}
bool IsNumeric(std::string_view type) {
  return FrameTypeKind(type) == "numeric";
}
bool IsLogs(std::string_view type) {
  return type == kFrameTypeLogLines;
}
// Log lines have no kind, hence the separate test; without it they would count as unknown.
bool IsKnownType(std::string_view type) {
  return !FrameTypeKind(type).empty() || IsLogs(type);
}

// Major 1 and minor 10 give "1.10", so the text must not be compared as a decimal number.
std::string FrameTypeVersion::String() const {
  return fmt::format("{}.{}", major, minor);
}

std::string_view NoticeSeverityText(NoticeSeverity s) {
  switch (s) {
    case NoticeSeverity::Info:
      return "info";
    case NoticeSeverity::Warning:
      return "warning";
    case NoticeSeverity::Error:
      return "error";
  }
  return "";
}

// Searches by way of NoticeSeverityText, so both directions share one spelling. A new severity
// must also join this list, or its text will be written but refused on reading. The match is
// case-sensitive: "warning" is found, "Warning" is an error.
Result<NoticeSeverity> NoticeSeverityFromText(std::string_view text) {
  for (auto s : {NoticeSeverity::Info, NoticeSeverity::Warning, NoticeSeverity::Error}) {
    if (NoticeSeverityText(s) == text) return s;
  }
  return Unexpected(NewError(fmt::format("unrecognized notice severity {}", text)));
}

std::string_view InspectTypeText(InspectType t) {
  switch (t) {
    case InspectType::Meta:
      return "meta";
    case InspectType::Error:
      return "error";
    case InspectType::Data:
      return "data";
    case InspectType::Stats:
      return "stats";
    default:
      return "";
  }
}

// Returns Ok on every path, which the FrameMeta writer relies on when it ignores the status.
Status WriteJSON(json::Writer& w, const Notice& n) {
  w.BeginObject();
  w.Key("severity").String(NoticeSeverityText(n.severity));
  w.Key("text").String(n.text);
  if (!n.link.empty()) w.Key("link").String(n.link);
  // Goes out as the enum's integer, not as InspectTypeText; readNotice casts the integer back, so
  // renumbering the enum would change the meaning of stored JSON.
  if (n.inspect != InspectType::None) w.Key("inspect").Int(int(n.inspect));
  w.EndObject();
  return Ok();
}

// The field config members and "value" share one flat object. An error returns before EndObject,
// so the caller must discard what was written.
Status WriteJSON(json::Writer& w, const QueryStat& stat) {
  w.BeginObject();
  if (auto st = internal::WriteFieldConfigMembers(w, stat); !st) return st;
  // JSON has no NaN or infinity. Negative infinity, for example, fails with "json: unsupported
  // value: -Inf (stat value)".
  if (!std::isfinite(stat.value)) {
    return Unexpected(
        NewError(fmt::format("json: unsupported value: {} (stat value)",
                             std::isnan(stat.value) ? "NaN" : (stat.value > 0 ? "+Inf" : "-Inf"))));
  }
  w.Key("value").Double(stat.value);
  w.EndObject();
  return Ok();
}

// Empty strings and lists are left out, while typeVersion is always written. After an error the
// output holds an unfinished object.
Status WriteJSON(json::Writer& w, const FrameMeta& m) {
  auto str = [&w](std::string_view key, const std::string& v) {
    if (!v.empty()) w.Key(key).String(v);
  };
  w.BeginObject();
  str("type", m.type);
  // A fixed pair, major first: version 0.1 becomes [0,1]. ReadFrameMeta accepts no other length.
  w.Key("typeVersion")
      .BeginArray()
      .Uint(m.type_version.major)
      .Uint(m.type_version.minor)
      .EndArray();
  str("path", m.path);
  str("pathSeparator", m.path_separator);
  // This holds JSON text already, so it is embedded as a value; String would turn it into a quoted
  // string.
  if (!m.custom.empty()) {
    if (auto st = internal::WriteRawValue(w.Key("custom"), m.custom, "meta custom"); !st) return st;
  }
  if (!m.stats.empty()) {
    w.Key("stats").BeginArray();
    for (const QueryStat& s : m.stats) {
      if (auto st = WriteJSON(w, s); !st) return st;
    }
    w.EndArray();
  }
  if (!m.notices.empty()) {
    w.Key("notices").BeginArray();
    for (const Notice& n : m.notices) IgnoreError(WriteJSON(w, n), "notices always encode");
    w.EndArray();
  }
  str("channel", m.channel);
  str("preferredVisualisationType", m.preferred_visualization);
  str("preferredVisualisationPluginId", m.preferred_visualization_plugin_id);
  str("executedQueryString", m.executed_query_string);
  str("dataTopic", m.data_topic);
  if (!m.unique_row_id_fields.empty()) {
    w.Key("uniqueRowIdFields").BeginArray();
    for (int64_t i : m.unique_row_id_fields) w.Int(i);
    w.EndArray();
  }
  w.EndObject();
  return Ok();
}

// The partial text stays in the local string, so a caller gets either the whole document or just
// the error.
Result<std::string> MarshalJSON(const FrameMeta& meta) {
  std::string out;
  json::Writer w(out);
  if (auto st = WriteJSON(w, meta); !st) return Unexpected(st.error());
  return out;
}

namespace {

using simdjson::dom::array;
using simdjson::dom::object;

// Unknown keys are skipped and missing ones keep the Notice defaults. If a key is repeated, the
// last one wins.
Result<Notice> readNotice(element e) {
  object o;
  if (e.get_object().get(o)) return Unexpected(NewError("notice: expected a JSON object"));
  Notice n;
  for (auto [k, v] : o) {
    if (k == "severity") {
      auto text = internal::GetString(v, k);
      if (!text) return Unexpected(text.error());
      auto severity = NoticeSeverityFromText(*text);
      if (!severity) return Unexpected(severity.error());
      n.severity = *std::move(severity);
    } else if (k == "text") {
      auto text = internal::GetString(v, k);
      if (!text) return Unexpected(text.error());
      n.text = *std::move(text);
    } else if (k == "link") {
      auto link = internal::GetString(v, k);
      if (!link) return Unexpected(link.error());
      n.link = *std::move(link);
    } else if (k == "inspect") {
      auto i = internal::GetInt(v, k);
      if (!i) return Unexpected(i.error());
      n.inspect = InspectType(int(*i));
    }
  }
  return n;
}

Result<QueryStat> readStat(element e) {
  object o;
  if (e.get_object().get(o)) return Unexpected(NewError("stat: expected a JSON object"));
  QueryStat s;
  for (auto [k, v] : o) {
    if (k == "value") {
      auto value = internal::GetNumber(v, k);
      if (!value) return Unexpected(value.error());
      s.value = *std::move(value);
      continue;
    }
    // Every key but "value" is offered to the field config reader. Only its error is acted on; its
    // success result is not used, so a key it does not recognise does not stop the read.
    auto known = internal::ReadFieldConfigMember(k, v, s);
    if (!known) return Unexpected(known.error());
  }
  return s;
}

// Applies `read` to each item in order; the first failure drops the whole list. An empty array
// gives an empty vector, but null is an error because it is not an array.
template <class T, class F>
Result<std::vector<T>> readList(element e, std::string_view what, F read) {
  array a;
  if (e.get_array().get(a))
    return Unexpected(NewError(fmt::format("{}: expected a JSON array", what)));
  std::vector<T> out;
  for (element item : a) {
    auto v = read(item);
    if (!v) return Unexpected(v.error());
    out.push_back(*std::move(v));
  }
  return out;
}

}  // namespace

namespace internal {

// Members are applied in document order, so a repeated key replaces the earlier value, lists
// included. Unknown keys are ignored, and any error discards everything read so far.
Result<FrameMeta> ReadFrameMeta(element e) {
  object o;
  if (e.get_object().get(o)) return Unexpected(NewError("meta: expected a JSON object"));
  FrameMeta m;
  for (auto [k, v] : o) {
    if (k == "type") {
      auto type = GetString(v, k);
      if (!type) return Unexpected(type.error());
      m.type = *std::move(type);
    } else if (k == "typeVersion") {
      // Read as signed 64-bit so that the range can be checked before narrowing.
      auto version = readList<int64_t>(
          v, k, [](element x) { return GetInt(x, "typeVersion or uniqueRowIdFields"); });
      if (!version) return Unexpected(version.error());
      const std::vector<int64_t>& parts = *version;
      // The size test must come first, since it guards the indexing. [1] fails on size, [-1,0] on
      // sign, and [4294967296,0] on range, where the cast would otherwise wrap it to 0.
      if (parts.size() != 2 || parts[0] < 0 || parts[1] < 0 || parts[0] > UINT32_MAX ||
          parts[1] > UINT32_MAX) {
        return Unexpected(NewError("typeVersion: expected two unsigned integers"));
      }
      m.type_version = {uint32_t(parts[0]), uint32_t(parts[1])};
    } else if (k == "path") {
      auto path = GetString(v, k);
      if (!path) return Unexpected(path.error());
      m.path = *std::move(path);
    } else if (k == "pathSeparator") {
      auto path_separator = GetString(v, k);
      if (!path_separator) return Unexpected(path_separator.error());
      m.path_separator = *std::move(path_separator);
    } else if (k == "custom") {
      // Null becomes empty, so the writer then omits the key.
      m.custom = v.is_null() ? "" : Raw(v);
    } else if (k == "stats") {
      auto stats = readList<QueryStat>(v, k, readStat);
      if (!stats) return Unexpected(stats.error());
      m.stats = *std::move(stats);
    } else if (k == "notices") {
      auto notices = readList<Notice>(v, k, readNotice);
      if (!notices) return Unexpected(notices.error());
      m.notices = *std::move(notices);
    } else if (k == "channel") {
      auto channel = GetString(v, k);
      if (!channel) return Unexpected(channel.error());
      m.channel = *std::move(channel);
    } else if (k == "preferredVisualisationType") {
      auto preferred_visualization = GetString(v, k);
      if (!preferred_visualization) return Unexpected(preferred_visualization.error());
      m.preferred_visualization = *std::move(preferred_visualization);
    } else if (k == "preferredVisualisationPluginId") {
      auto plugin_id = GetString(v, k);
      if (!plugin_id) return Unexpected(plugin_id.error());
      m.preferred_visualization_plugin_id = *std::move(plugin_id);
    } else if (k == "executedQueryString") {
      auto executed_query_string = GetString(v, k);
      if (!executed_query_string) return Unexpected(executed_query_string.error());
      m.executed_query_string = *std::move(executed_query_string);
    } else if (k == "dataTopic") {
      auto data_topic = GetString(v, k);
      if (!data_topic) return Unexpected(data_topic.error());
      m.data_topic = *std::move(data_topic);
    } else if (k == "uniqueRowIdFields") {
      auto unique_row_id_fields = readList<int64_t>(
          v, k, [](element x) { return GetInt(x, "typeVersion or uniqueRowIdFields"); });
      if (!unique_row_id_fields) return Unexpected(unique_row_id_fields.error());
      m.unique_row_id_fields = *std::move(unique_row_id_fields);
    }
  }
  return m;
}

}  // namespace internal

// simdjson elements point into the parser's memory, so the tree is read inside the callback and
// only the finished FrameMeta leaves it.
Result<FrameMeta> FrameMetaFromJSON(std::string_view json) {
  return internal::ParseWith(json, [](element root) { return internal::ReadFrameMeta(root); });
}

// Uses the same reader as the "notices" list, so a notice on its own follows the same rules as one
// inside metadata.
Result<Notice> NoticeFromJSON(std::string_view json) {
  return internal::ParseWith(json, [](element root) { return readNotice(root); });
}

}  // namespace cv::data
