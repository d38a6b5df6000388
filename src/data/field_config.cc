/*
 * Converts field display config to JSON text and back. Writers push members to a json::Writer in a
 * fixed order and leave out many of the empty ones; readers walk a simdjson document, take keys in
 * whatever order they come and stop at the first error. Values without a fixed shape, such as
 * custom settings and link queries, stay raw JSON text in both directions. Limits have a number
 * format of their own, with null for a non-finite value. The shared member functions handle a
 * config without its braces or one key at a time, so that another object can hold the same
 * members.
 */
#include "data/field_config.h"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "core/strings.h"
#include "data/json_internal.h"
#include "data/parse_internal.h"

namespace cv::data {

using internal::element;

// Picks plain or exponent notation from the decimal exponent: -4 to 5 is written plain, the rest
// with an exponent. So 250 becomes "2.5e+02" first, has exponent 2 and ends as "250", while
// 0.00001 stays "1e-05".
void AppendConfFloat64(std::string& out, ConfFloat64 v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buf[64];
  // Without a precision, to_chars gives the shortest digits that read back as the same double, so
  // nothing is lost.
  auto sci = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view s(buf, size_t(sci.ptr - buf));
  const size_t e = s.find('e');
  int exponent = 0;
  // from_chars accepts a minus but no plus, so the plus is skipped: "2.5e+02" is read from "02",
  // "1e-05" from "-05".
  std::from_chars(s.data() + e + (s[e + 1] == '+' ? 2 : 1), s.data() + s.size(), exponent);
  if (exponent < -4 || exponent >= 6) {
    out += s;  // to_chars already writes "1.5e+06" with at least two exponent digits
    return;
  }
  // Overwrites buf, and with it s, which is no longer needed. The limited exponent keeps the plain
  // text far below 64 characters.
  auto fixed = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  out.append(buf, fixed.ptr);
}

Result<ConfFloat64> ParseConfFloat64(std::string_view json) {
  // Null stands for minus infinity on reading, so plus infinity and NaN, also written as null, do
  // not come back as they were.
  if (json == "null") return -std::numeric_limits<double>::infinity();
  return internal::ParseFloat64(json);
}

namespace {

// ---- writing ----

Status finite(double v, std::string_view what) {
  // Unlike a limit, a plain number has no null form, so a non-finite one is an error.
  if (std::isfinite(v)) return Ok();
  return Unexpected(NewError(fmt::format("json: unsupported value: {} ({})",
                                         std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf"), what)));
}

void writeConf(json::Writer& w, ConfFloat64 v) {
  std::string text;
  AppendConfFloat64(text, v);
  w.Raw(text);
}

void writeStringIf(json::Writer& w, std::string_view key, const std::string& v) {
  if (!v.empty()) w.Key(key).String(v);
}

// Values are JSON text already and go in unquoted. After a failure the object in w stays open, so
// the caller must drop the output.
Status writeRawMap(json::Writer& w, std::string_view key, const std::map<std::string, std::string>& m) {
  if (m.empty()) return Ok();
  w.Key(key).BeginObject();
  for (const auto& [k, v] : m) {
    w.Key(k);
    // An empty string is not a JSON value, so null takes its place.
    if (v.empty()) {
      w.Null();
    } else if (auto st = internal::WriteRawValue(w, v, fmt::format("config {} {}", key, Quote(k))); !st) {
      return st;
    }
  }
  w.EndObject();
  return Ok();
}

void writeStrings(json::Writer& w, const std::vector<std::string>& list) {
  w.BeginArray();
  for (const auto& s : list) w.String(s);
  w.EndArray();
}

void writeResult(json::Writer& w, const ValueMappingResult& r) {
  w.BeginObject();
  writeStringIf(w, "text", r.text);
  writeStringIf(w, "color", r.color);
  if (r.index != 0) w.Key("index").Int(r.index);
  w.EndObject();
}

// Each mapping becomes an object with a type and its options. A range from 0 to 10 with the text
// low gives {"type":"range","options":{"from":0,"to":10,"result":{"text":"low"}}}.
void writeMappings(json::Writer& w, const ValueMappings& mappings) {
  w.BeginArray();
  for (const ValueMapping& m : mappings) {
    w.BeginObject();
    if (const auto* v = std::get_if<ValueMapper>(&m)) {
      w.Key("type").String("value").Key("options").BeginObject();
      for (const auto& [text, result] : v->values) {
        w.Key(text);
        writeResult(w, result);
      }
      w.EndObject();
    } else if (const auto* r = std::get_if<RangeValueMapper>(&m)) {
      w.Key("type").String("range").Key("options").BeginObject();
      // An absent end leaves its key out, whereas an infinite one writes null.
      if (r->from) writeConf(w.Key("from"), *r->from);
      if (r->to) writeConf(w.Key("to"), *r->to);
      writeResult(w.Key("result"), r->result);
      w.EndObject();
    } else {
      // std::get throws if m holds something else, so a new mapping kind needs its own branch
      // above.
      const auto& s = std::get<SpecialValueMapper>(m);
      w.Key("type").String("special").Key("options").BeginObject();
      w.Key("match").String(s.match);
      writeResult(w.Key("result"), s.result);
      w.EndObject();
    }
    w.EndObject();
  }
  w.EndArray();
}

void writeThreshold(json::Writer& w, const Threshold& t) {
  w.BeginObject();
  // Written even when not finite, as null, so a step always has a value member.
  writeConf(w.Key("value"), t.value);
  writeStringIf(w, "color", t.color);
  writeStringIf(w, "state", t.state);
  w.EndObject();
}

Status writeLink(json::Writer& w, const DataLink& link) {
  w.BeginObject();
  writeStringIf(w, "title", link.title);
  if (link.target_blank) w.Key("targetBlank").Bool(true);
  writeStringIf(w, "url", link.url);
  // Presence decides, not content: an internal link with nothing set still writes {}.
  if (link.internal) {
    const InternalDataLink& in = *link.internal;
    w.Key("internal").BeginObject();
    if (!in.query.empty()) {
      if (auto st = internal::WriteRawValue(w.Key("query"), in.query, "link query"); !st) return st;
    }
    writeStringIf(w, "datasourceUid", in.datasource_uid);
    writeStringIf(w, "datasourceName", in.datasource_name);
    if (!in.panels_state.empty()) {
      if (auto st = internal::WriteRawValue(w.Key("panelsState"), in.panels_state, "link panelsState"); !st) {
        return st;
      }
    }
    // An absent list and an empty one look the same in the output.
    if (in.transformations && !in.transformations->empty()) {
      w.Key("transformations").BeginArray();
      for (const auto& t : *in.transformations) {
        w.BeginObject();
        writeStringIf(w, "type", t.type);
        writeStringIf(w, "field", t.field);
        writeStringIf(w, "expression", t.expression);
        writeStringIf(w, "mapValue", t.map_value);
        w.EndObject();
      }
      w.EndArray();
    }
    if (in.range) {
      w.Key("timeRange").BeginObject();
      w.Key("from").String(internal::FormatRFC3339(in.range->from));
      w.Key("to").String(internal::FormatRFC3339(in.range->to));
      w.EndObject();
    }
    w.EndObject();
  }
  w.EndObject();
  return Ok();
}

}  // namespace

namespace internal {

// The members of a FieldConfig, without the braces (a QueryStat adds its value after them).
Status WriteFieldConfigMembers(json::Writer& w, const FieldConfig& c) {
  // Strings and lists are left out when empty, optional members only when absent, so filterable
  // false and decimals 0 are written.
  writeStringIf(w, "displayName", c.display_name);
  writeStringIf(w, "displayNameFromDS", c.display_name_from_ds);
  writeStringIf(w, "path", c.path);
  writeStringIf(w, "description", c.description);
  if (c.filterable) w.Key("filterable").Bool(*c.filterable);
  if (c.writeable) w.Key("writeable").Bool(*c.writeable);
  writeStringIf(w, "unit", c.unit);
  if (c.decimals) w.Key("decimals").Uint(*c.decimals);
  if (c.min) writeConf(w.Key("min"), *c.min);
  if (c.max) writeConf(w.Key("max"), *c.max);
  // 0 means unset. NaN differs from 0, so it reaches the check and fails there.
  if (c.interval != 0) {
    if (auto st = finite(c.interval, "interval"); !st) return st;
    w.Key("interval").Double(c.interval);
  }
  if (!c.mappings.empty()) writeMappings(w.Key("mappings"), c.mappings);
  if (c.thresholds) {
    w.Key("thresholds").BeginObject().Key("mode").String(c.thresholds->mode);
    w.Key("steps").BeginArray();
    for (const Threshold& t : c.thresholds->steps) writeThreshold(w, t);
    w.EndArray().EndObject();
  }
  if (auto st = writeRawMap(w, "color", c.color); !st) return st;
  if (!c.links.empty()) {
    w.Key("links").BeginArray();
    for (const DataLink& l : c.links) {
      if (auto st = writeLink(w, l); !st) return st;
    }
    w.EndArray();
  }
  writeStringIf(w, "noValue", c.no_value);
  if (c.type_config) {
    w.Key("type").BeginObject();
    if (const auto& e = c.type_config->enum_config) {
      w.Key("enum").BeginObject();
      // The text list is written even when empty; the other three need at least one item.
      writeStrings(w.Key("text"), e->text);
      if (!e->color.empty()) writeStrings(w.Key("color"), e->color);
      if (!e->icon.empty()) writeStrings(w.Key("icon"), e->icon);
      if (!e->description.empty()) writeStrings(w.Key("description"), e->description);
      w.EndObject();
    }
    w.EndObject();
  }
  return writeRawMap(w, "custom", c.custom);
}

}  // namespace internal

Status WriteJSON(json::Writer& w, const FieldConfig& config) {
  w.BeginObject();
  if (auto st = internal::WriteFieldConfigMembers(w, config); !st) return st;
  w.EndObject();
  return Ok();
}

Result<std::string> MarshalJSON(const FieldConfig& config) {
  std::string out;
  json::Writer w(out);
  if (auto st = WriteJSON(w, config); !st) return Unexpected(st.error());
  return out;
}

// No Result is needed, since mappings hold no raw JSON and non-finite limits become null.
std::string MarshalJSON(const ValueMappings& mappings) {
  std::string out;
  json::Writer w(out);
  writeMappings(w, mappings);
  return out;
}

std::string MarshalJSON(const Threshold& threshold) {
  std::string out;
  json::Writer w(out);
  writeThreshold(w, threshold);
  return out;
}

// ---- reading ----

namespace {

using simdjson::dom::array;
using simdjson::dom::object;

Result<object> asObject(element e, std::string_view what) {
  object o;
  // get() returns an error code, so true means e is not an object; null is refused too.
  if (e.get_object().get(o)) return Unexpected(NewError(fmt::format("{}: expected a JSON object", what)));
  return o;
}

Result<array> asArray(element e, std::string_view what) {
  array a;
  if (e.get_array().get(a)) return Unexpected(NewError(fmt::format("{}: expected a JSON array", what)));
  return a;
}

Result<ConfFloat64> readConf(element e) {
  if (e.is_null()) return -std::numeric_limits<double>::infinity();
  return internal::GetNumber(e, "ConfFloat64");
}

Result<std::vector<std::string>> readStrings(element e, std::string_view what) {
  array a;
  CV_TRY_ASSIGN(a, asArray(e, what));
  std::vector<std::string> out;
  for (element item : a) {
    std::string s;
    CV_TRY_ASSIGN(s, internal::GetString(item, what));
    out.push_back(std::move(s));
  }
  return out;
}

Result<std::map<std::string, std::string>> readRawMap(element e, std::string_view what) {
  object o;
  CV_TRY_ASSIGN(o, asObject(e, what));
  std::map<std::string, std::string> out;
  // Keeps the JSON text of each value without interpreting it, quotes included; a repeated key
  // keeps the last value.
  for (auto [k, v] : o) out[std::string(k)] = internal::Raw(v);
  return out;
}

Result<ValueMappingResult> readResult(element e) {
  object o;
  CV_TRY_ASSIGN(o, asObject(e, "value mapping result"));
  ValueMappingResult r;
  for (auto [k, v] : o) {
    if (k == "text") CV_TRY_ASSIGN(r.text, internal::GetString(v, "text"));
    else if (k == "color") CV_TRY_ASSIGN(r.color, internal::GetString(v, "color"));
    else if (k == "index") CV_TRY_ASSIGN(r.index, internal::GetInt(v, "index"));
  }
  return r;
}

Result<ValueMappings> readMappings(element e) {
  array a;
  CV_TRY_ASSIGN(a, asArray(e, "mappings"));
  ValueMappings out;
  for (element item : a) {
    object o;
    CV_TRY_ASSIGN(o, asObject(item, "value mapping"));
    std::string type;
    element options;
    bool has_options = false;
    // Type and options are collected first and read afterwards, because options can come before
    // the type that tells how to read it.
    for (auto [k, v] : o) {
      if (k == "type") {
        // The raw text is used so that a type of the wrong kind ends in the unknown type error
        // with its text: "range" loses its quotes and matches, 5 has none and is reported as it
        // is. The length test keeps size() - 2 from wrapping around.
        type = internal::Raw(v);
        if (type.size() >= 2 && type.front() == '"' && type.back() == '"') type = type.substr(1, type.size() - 2);
      } else if (k == "options") {
        options = v;
        has_options = true;
      }
    }
    // A missing type is still empty here and is refused as unknown.
    if (type != "value" && type != "range" && type != "special") {
      return Unexpected(NewError(fmt::format("unknown mapping type: {}", type)));
    }
    if (!has_options) return Unexpected(NewError("value mapping without options"));
    object opts;
    CV_TRY_ASSIGN(opts, asObject(options, "value mapping options"));
    if (type == "value") {
      ValueMapper m;
      for (auto [k, v] : opts) CV_TRY_ASSIGN(m.values[std::string(k)], readResult(v));
      out.emplace_back(std::move(m));
    } else if (type == "range") {
      RangeValueMapper m;
      for (auto [k, v] : opts) {
        // A null end is stored as minus infinity; a missing one keeps its initial state.
        if (k == "from") CV_TRY_ASSIGN(m.from, readConf(v));
        else if (k == "to") CV_TRY_ASSIGN(m.to, readConf(v));
        else if (k == "result") CV_TRY_ASSIGN(m.result, readResult(v));
      }
      out.emplace_back(std::move(m));
    } else {
      SpecialValueMapper m;
      for (auto [k, v] : opts) {
        if (k == "match") CV_TRY_ASSIGN(m.match, internal::GetString(v, "match"));
        else if (k == "result") CV_TRY_ASSIGN(m.result, readResult(v));
      }
      out.emplace_back(std::move(m));
    }
  }
  return out;
}

Result<Threshold> readThreshold(element e) {
  object o;
  CV_TRY_ASSIGN(o, asObject(e, "threshold"));
  Threshold t;
  for (auto [k, v] : o) {
    if (k == "color") CV_TRY_ASSIGN(t.color, internal::GetString(v, "color"));
    else if (k == "state") CV_TRY_ASSIGN(t.state, internal::GetString(v, "state"));
    else if (k == "value") {
      // A value that is not a number, such as the null written for an infinite one, is passed over
      // and t.value keeps its initial value.
      if (v.is_number()) CV_TRY_ASSIGN(t.value, internal::GetNumber(v, "value"));
    } else {
      // Stricter than the mapping and link readers: an unknown key is an error, not skipped.
      return Unexpected(NewError(fmt::format("unexpected field: {}", k)));
    }
  }
  return t;
}

Result<DataLink> readLink(element e) {
  object o;
  CV_TRY_ASSIGN(o, asObject(e, "link"));
  DataLink link;
  // A null internal, transformations or timeRange is treated like a missing key, and unknown keys
  // are skipped.
  for (auto [k, v] : o) {
    if (k == "title") CV_TRY_ASSIGN(link.title, internal::GetString(v, "title"));
    else if (k == "targetBlank") CV_TRY_ASSIGN(link.target_blank, internal::GetBool(v, "targetBlank"));
    else if (k == "url") CV_TRY_ASSIGN(link.url, internal::GetString(v, "url"));
    else if (k == "internal" && !v.is_null()) {
      object io;
      CV_TRY_ASSIGN(io, asObject(v, "internal"));
      InternalDataLink in;
      for (auto [ik, iv] : io) {
        if (ik == "query") in.query = internal::Raw(iv);
        else if (ik == "datasourceUid") CV_TRY_ASSIGN(in.datasource_uid, internal::GetString(iv, ik));
        else if (ik == "datasourceName") CV_TRY_ASSIGN(in.datasource_name, internal::GetString(iv, ik));
        else if (ik == "panelsState") in.panels_state = internal::Raw(iv);
        else if (ik == "transformations" && !iv.is_null()) {
          array ta;
          CV_TRY_ASSIGN(ta, asArray(iv, ik));
          in.transformations.emplace();
          for (element te : ta) {
            object to;
            CV_TRY_ASSIGN(to, asObject(te, "transformation"));
            LinkTransformationConfig t;
            for (auto [tk, tv] : to) {
              if (tk == "type") CV_TRY_ASSIGN(t.type, internal::GetString(tv, tk));
              else if (tk == "field") CV_TRY_ASSIGN(t.field, internal::GetString(tv, tk));
              else if (tk == "expression") CV_TRY_ASSIGN(t.expression, internal::GetString(tv, tk));
              else if (tk == "mapValue") CV_TRY_ASSIGN(t.map_value, internal::GetString(tv, tk));
            }
            in.transformations->push_back(std::move(t));
          }
        } else if (ik == "timeRange" && !iv.is_null()) {
          object ro;
          CV_TRY_ASSIGN(ro, asObject(iv, ik));
          LinkTimeRange range;
          for (auto [rk, rv] : ro) {
            std::string text;
            // Read before the key is matched, so an unknown key whose value GetString refuses
            // fails the link as well.
            CV_TRY_ASSIGN(text, internal::GetString(rv, rk));
            if (rk == "from") CV_TRY_ASSIGN(range.from, internal::ParseRFC3339(text));
            else if (rk == "to") CV_TRY_ASSIGN(range.to, internal::ParseRFC3339(text));
          }
          in.range = range;
        }
      }
      link.internal = std::move(in);
    }
  }
  return link;
}

}  // namespace

namespace internal {

// One member of a FieldConfig object; false when `key` is not a FieldConfig key.
Result<bool> ReadFieldConfigMember(std::string_view k, element v, FieldConfig& c) {
  // A branch that fails returns its error at once, and members read earlier stay in c. Null is
  // refused for mappings, thresholds, color, links, type and custom, since their readers need an
  // array or object.
  if (k == "displayName") CV_TRY_ASSIGN(c.display_name, GetString(v, k));
  else if (k == "displayNameFromDS") CV_TRY_ASSIGN(c.display_name_from_ds, GetString(v, k));
  else if (k == "path") CV_TRY_ASSIGN(c.path, GetString(v, k));
  else if (k == "description") CV_TRY_ASSIGN(c.description, GetString(v, k));
  else if (k == "filterable") CV_TRY_ASSIGN(c.filterable, GetBool(v, k));
  else if (k == "writeable") CV_TRY_ASSIGN(c.writeable, GetBool(v, k));
  else if (k == "unit") CV_TRY_ASSIGN(c.unit, GetString(v, k));
  else if (k == "decimals") {
    uint64_t d = 0;
    // get_uint64 refuses negative numbers, and the range test keeps the cast below from cutting:
    // 65536 would become 0.
    if (v.get_uint64().get(d) || d > 0xFFFF) return Unexpected(NewError("decimals: expected a 16-bit unsigned integer"));
    c.decimals = uint16_t(d);
  } else if (k == "min") CV_TRY_ASSIGN(c.min, readConf(v));
  else if (k == "max") CV_TRY_ASSIGN(c.max, readConf(v));
  else if (k == "interval") CV_TRY_ASSIGN(c.interval, GetNumber(v, k));
  else if (k == "mappings") CV_TRY_ASSIGN(c.mappings, readMappings(v));
  else if (k == "thresholds") {
    object o;
    CV_TRY_ASSIGN(o, asObject(v, k));
    // Built aside and moved in at the end, so a bad step leaves c.thresholds as it was.
    ThresholdsConfig t;
    for (auto [tk, tv] : o) {
      if (tk == "mode") CV_TRY_ASSIGN(t.mode, GetString(tv, tk));
      else if (tk == "steps") {
        array a;
        CV_TRY_ASSIGN(a, asArray(tv, tk));
        for (element s : a) {
          Threshold th;
          CV_TRY_ASSIGN(th, readThreshold(s));
          t.steps.push_back(std::move(th));
        }
      }
    }
    c.thresholds = std::move(t);
  } else if (k == "color") CV_TRY_ASSIGN(c.color, readRawMap(v, k));
  else if (k == "links") {
    array a;
    CV_TRY_ASSIGN(a, asArray(v, k));
    for (element l : a) {
      DataLink link;
      CV_TRY_ASSIGN(link, readLink(l));
      // Links go into c one by one, so those before a bad one stay there.
      c.links.push_back(std::move(link));
    }
  } else if (k == "noValue") CV_TRY_ASSIGN(c.no_value, GetString(v, k));
  else if (k == "type") {
    object o;
    CV_TRY_ASSIGN(o, asObject(v, k));
    FieldTypeConfig tc;
    for (auto [tk, tv] : o) {
      // Only enum is known here. For a null enum, type_config is still set below, just without an
      // enum_config.
      if (tk != "enum" || tv.is_null()) continue;
      object eo;
      CV_TRY_ASSIGN(eo, asObject(tv, tk));
      EnumFieldConfig ec;
      for (auto [ek, ev] : eo) {
        if (ek == "text") CV_TRY_ASSIGN(ec.text, readStrings(ev, ek));
        else if (ek == "color") CV_TRY_ASSIGN(ec.color, readStrings(ev, ek));
        else if (ek == "icon") CV_TRY_ASSIGN(ec.icon, readStrings(ev, ek));
        else if (ek == "description") CV_TRY_ASSIGN(ec.description, readStrings(ev, ek));
      }
      tc.enum_config = std::move(ec);
    }
    c.type_config = std::move(tc);
  } else if (k == "custom") CV_TRY_ASSIGN(c.custom, readRawMap(v, k));
  else return false;
  return true;
}

Result<FieldConfig> ReadFieldConfig(element e) {
  object o;
  CV_TRY_ASSIGN(o, asObject(e, "config"));
  FieldConfig c;
  for (auto [k, v] : o) {
    auto known = ReadFieldConfigMember(k, v, c);
    // !known asks whether the call failed, not whether the key was known: for an unknown key the
    // result holds false, which counts as success, and the key is skipped.
    if (!known) return Unexpected(known.error());
  }
  return c;
}

}  // namespace internal

Result<FieldConfig> FieldConfigFromJSON(std::string_view json) {
  // The result owns its strings, so it stays valid once the parsed document is gone.
  return internal::ParseWith(json, [](element root) { return internal::ReadFieldConfig(root); });
}

Result<ValueMappings> ValueMappingsFromJSON(std::string_view json) {
  return internal::ParseWith(json, [](element root) { return readMappings(root); });
}

// Takes a bare threshold object, so a text such as null or [] fails in asObject.
Result<Threshold> ThresholdFromJSON(std::string_view json) {
  return internal::ParseWith(json, [](element root) { return readThreshold(root); });
}

}  // namespace cv::data
