/*
 * Classifies frame types and converts frame metadata, notices and query stats to and from JSON.
 * Writing goes from the metadata down: the FrameMeta writer calls the stat and notice writers on
 * one shared json::Writer, and the first error travels back up, leaving that writer with a
 * half-built value. Reading mirrors this over a simdjson tree: ReadFrameMeta dispatches on each
 * key and uses readList to turn arrays into vectors through a per-item reader. Unknown keys are
 * skipped and missing keys leave the struct's defaults, while a known key with a value of the
 * wrong kind fails the whole read.
 */
#include "data/frame_meta.h"

#include <cmath>

#include <fmt/format.h>

#include "data/json_internal.h"

namespace cv::data {

using internal::element;

// The match is on the exact, case-sensitive text. "log-lines" has no kind and gives "" like an
// unknown type, which is why IsKnownType also asks IsLogs.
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

bool IsTimeSeries(std::string_view type) { return FrameTypeKind(type) == "timeseries"; }
bool IsNumeric(std::string_view type) { return FrameTypeKind(type) == "numeric"; }
bool IsLogs(std::string_view type) { return type == kFrameTypeLogLines; }
bool IsKnownType(std::string_view type) { return !FrameTypeKind(type).empty() || IsLogs(type); }

std::string FrameTypeVersion::String() const { return fmt::format("{}.{}", major, minor); }

std::string_view NoticeSeverityText(NoticeSeverity s) {
  switch (s) {
    case NoticeSeverity::Info: return "info";
    case NoticeSeverity::Warning: return "warning";
    case NoticeSeverity::Error: return "error";
  }
  // Reached by a value cast from an int outside the three enumerators.
  return "";
}

// Inverts NoticeSeverityText by trying each severity, so the two directions share one spelling. A
// new severity must be added to this list too, or its text is written but cannot be read back.
// Empty text matches nothing, since the three listed values give non-empty texts.
Result<NoticeSeverity> NoticeSeverityFromText(std::string_view text) {
  for (auto s : {NoticeSeverity::Info, NoticeSeverity::Warning, NoticeSeverity::Error}) {
    if (NoticeSeverityText(s) == text) return s;
  }
  return Unexpected(NewError(fmt::format("unrecognized notice severity {}", text)));
}

std::string_view InspectTypeText(InspectType t) {
  switch (t) {
    case InspectType::Meta: return "meta";
    case InspectType::Error: return "error";
    case InspectType::Data: return "data";
    case InspectType::Stats: return "stats";
    default: return "";
  }
}

// "severity" and "text" are written even when the text is empty; "link" and "inspect" appear only
// when set. Severity travels as a word but inspect as its number, so InspectType::Stats is written
// as 4, and the enumerator values are part of the format.
Status WriteJSON(json::Writer& w, const Notice& n) {
  w.BeginObject();
  w.Key("severity").String(NoticeSeverityText(n.severity));
  w.Key("text").String(n.text);
  if (!n.link.empty()) w.Key("link").String(n.link);
  if (n.inspect != InspectType::None) w.Key("inspect").Int(int(n.inspect));
  w.EndObject();
  return Ok();
}

Status WriteJSON(json::Writer& w, const QueryStat& stat) {
  w.BeginObject();
  if (auto st = internal::WriteFieldConfigMembers(w, stat); !st) return st;
  // JSON has no spelling for NaN or infinities. The object is already open and holds the config
  // members at this point, so a failure leaves it unclosed and the caller must drop the output.
  // NaN is tested before the sign because NaN > 0 is false and would be reported as -Inf.
  if (!std::isfinite(stat.value)) {
    return Unexpected(NewError(fmt::format("json: unsupported value: {} (stat value)",
                                           std::isnan(stat.value) ? "NaN" : (stat.value > 0 ? "+Inf" : "-Inf"))));
  }
  w.Key("value").Double(stat.value);
  w.EndObject();
  return Ok();
}

Status WriteJSON(json::Writer& w, const FrameMeta& m) {
  auto str = [&w](std::string_view key, const std::string& v) {
    if (!v.empty()) w.Key(key).String(v);
  };
  w.BeginObject();
  str("type", m.type);
  w.Key("typeVersion").BeginArray().Uint(m.type_version.major).Uint(m.type_version.minor).EndArray();
  str("path", m.path);
  str("pathSeparator", m.path_separator);
  if (!m.custom.empty()) {
    // The key is written before the text is checked, so a custom value that is not one JSON value
    // leaves a key without a value behind, another reason to discard the writer's output after an
    // error.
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
    // The Notice overload returns Ok on its single path, so there is no error to pass on. If it
    // ever gains a failing path, this call must forward the status as the stats loop does.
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

// The text is built in a local string, so the partial output of a failed write is dropped here and
// the caller sees just the error.
Result<std::string> MarshalJSON(const FrameMeta& meta) {
  std::string out;
  json::Writer w(out);
  if (auto st = WriteJSON(w, meta); !st) return Unexpected(st.error());
  return out;
}

namespace {

using simdjson::dom::array;
using simdjson::dom::object;

// Reads one notice object. A key that occurs twice takes its last value, and an explicit null for
// a known key is an error, as GetString and GetInt refuse it.
Result<Notice> readNotice(element e) {
  object o;
  if (e.get_object().get(o)) return Unexpected(NewError("notice: expected a JSON object"));
  Notice n;
  for (auto [k, v] : o) {
    if (k == "severity") {
      std::string text;
      CV_TRY_ASSIGN(text, internal::GetString(v, k));
      CV_TRY_ASSIGN(n.severity, NoticeSeverityFromText(text));
    } else if (k == "text") {
      CV_TRY_ASSIGN(n.text, internal::GetString(v, k));
    } else if (k == "link") {
      CV_TRY_ASSIGN(n.link, internal::GetString(v, k));
    } else if (k == "inspect") {
      int64_t i = 0;
      CV_TRY_ASSIGN(i, internal::GetInt(v, k));
      n.inspect = InspectType(int(i));
    }
  }
  return n;
}

// A stat is a flat object in which the config members and "value" sit side by side, so "value" is
// picked out here and the remaining keys are offered to the config reader.
Result<QueryStat> readStat(element e) {
  object o;
  if (e.get_object().get(o)) return Unexpected(NewError("stat: expected a JSON object"));
  QueryStat s;
  for (auto [k, v] : o) {
    if (k == "value") {
      CV_TRY_ASSIGN(s.value, internal::GetNumber(v, k));
      continue;
    }
    auto known = internal::ReadFieldConfigMember(k, v, s);
    // This tests whether the read failed, not the bool inside the result. A key the config reader
    // does not know comes back as a successful false and is ignored.
    if (!known) return Unexpected(known.error());
  }
  return s;
}

// Reads a JSON array item by item through `read`, which takes an element and returns a Result. The
// first failing item ends the read and the items gathered so far are lost. An empty array gives an
// empty vector, but null is an error; `what` names the list in that message.
template <class T, class F>
Result<std::vector<T>> readList(element e, std::string_view what, F read) {
  array a;
  if (e.get_array().get(a)) return Unexpected(NewError(fmt::format("{}: expected a JSON array", what)));
  std::vector<T> out;
  for (element item : a) {
    T v;
    CV_TRY_ASSIGN(v, read(item));
    out.push_back(std::move(v));
  }
  return out;
}

}  // namespace

namespace internal {

Result<FrameMeta> ReadFrameMeta(element e) {
  object o;
  if (e.get_object().get(o)) return Unexpected(NewError("meta: expected a JSON object"));
  FrameMeta m;
  // "custom" differs from the other keys: it accepts any JSON value and keeps it as compact text,
  // with null stored as empty, which means absent. CV_TRY_ASSIGN expands to one do/while
  // statement, which is what lets it stand unbraced between `if` and `else`.
  for (auto [k, v] : o) {
    if (k == "type") CV_TRY_ASSIGN(m.type, GetString(v, k));
    else if (k == "typeVersion") {
      std::vector<int64_t> parts;
      CV_TRY_ASSIGN(parts, readList<int64_t>(v, k, [](element x) { return GetInt(x, "typeVersion or uniqueRowIdFields"); }));
      // The parts are read as int64 so that the range can be checked before narrowing; 4294967296
      // would otherwise turn into 0. The size test comes first because the later tests index
      // parts[0] and parts[1].
      if (parts.size() != 2 || parts[0] < 0 || parts[1] < 0 || parts[0] > UINT32_MAX || parts[1] > UINT32_MAX) {
        return Unexpected(NewError("typeVersion: expected two unsigned integers"));
      }
      m.type_version = {uint32_t(parts[0]), uint32_t(parts[1])};
    } else if (k == "path") CV_TRY_ASSIGN(m.path, GetString(v, k));
    else if (k == "pathSeparator") CV_TRY_ASSIGN(m.path_separator, GetString(v, k));
    else if (k == "custom") m.custom = v.is_null() ? "" : Raw(v);
    else if (k == "stats") CV_TRY_ASSIGN(m.stats, readList<QueryStat>(v, k, readStat));
    else if (k == "notices") CV_TRY_ASSIGN(m.notices, readList<Notice>(v, k, readNotice));
    else if (k == "channel") CV_TRY_ASSIGN(m.channel, GetString(v, k));
    else if (k == "preferredVisualisationType") CV_TRY_ASSIGN(m.preferred_visualization, GetString(v, k));
    else if (k == "preferredVisualisationPluginId") CV_TRY_ASSIGN(m.preferred_visualization_plugin_id, GetString(v, k));
    else if (k == "executedQueryString") CV_TRY_ASSIGN(m.executed_query_string, GetString(v, k));
    else if (k == "dataTopic") CV_TRY_ASSIGN(m.data_topic, GetString(v, k));
    else if (k == "uniqueRowIdFields") {
      CV_TRY_ASSIGN(m.unique_row_id_fields, readList<int64_t>(v, k, [](element x) { return GetInt(x, "typeVersion or uniqueRowIdFields"); }));
    }
  }
  return m;
}

}  // namespace internal

// The parsed tree lives in a parser local to ParseWith, so the reader has to copy out what it
// keeps. FrameMeta owns its strings, so the result outlives that parser.
Result<FrameMeta> FrameMetaFromJSON(std::string_view json) {
  return internal::ParseWith(json, [](element root) { return internal::ReadFrameMeta(root); });
}

Result<Notice> NoticeFromJSON(std::string_view json) {
  return internal::ParseWith(json, [](element root) { return readNotice(root); });
}

}  // namespace cv::data
