/*
 * Converts a field's display config to JSON and back. The writers stream members into a
 * json::Writer, mostly leaving out empty values, while the readers walk parsed simdjson elements
 * and build values that own their data. WriteFieldConfigMembers and ReadFieldConfigMember handle
 * the config's members without the enclosing object, and the public functions wrap them. Free-form
 * parts such as custom, color and link queries are kept as raw JSON text in both directions. The
 * first error stops a conversion; a writer may by then hold an unfinished object, so its text has
 * to be dropped.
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

// Picks between two notations by decimal exponent: from -4 to 5 the plain form, otherwise the
// scientific one. 999999 has exponent 5 and is written as 999999, while 1500000 has exponent 6 and
// becomes 1.5e+06; 0.0001 stays plain and 0.00001 becomes 1e-05.
void AppendConfFloat64(std::string& out, ConfFloat64 v) {
  // JSON has no form for NaN or the infinities. All three become null, which the readers take as
  // minus infinity.
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buf[64];
  // Without a precision, to_chars gives the shortest digits that read back as the same double. The
  // scientific form is made first because its exponent decides the notation.
  auto sci = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view s(buf, size_t(sci.ptr - buf));
  const size_t e = s.find('e');
  int exponent = 0;
  // from_chars does not accept a leading plus, so it is skipped, while a minus is kept: "e+06" is
  // parsed from "06" and gives 6, "e-05" from "-05" and gives -5.
  std::from_chars(s.data() + e + (s[e + 1] == '+' ? 2 : 1), s.data() + s.size(), exponent);
  if (exponent < -4 || exponent >= 6) {
    out += s;  // to_chars already writes "1.5e+06" with at least two exponent digits
    return;
  }
  // Overwrites buf, so s must not be used from here on. The exponent limits keep the plain form
  // short enough for the buffer; a value like 1e300 would need 301 digits.
  auto fixed = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  out.append(buf, fixed.ptr);
}

Result<ConfFloat64> ParseConfFloat64(std::string_view json) {
  // Matches readConf, so a null means the same whether it comes as text or as a parsed element.
  if (json == "null") return -std::numeric_limits<double>::infinity();
  return internal::ParseFloat64(json);
}

namespace {

// ---- writing ----

Status finite(double v, std::string_view what) {
  // For numbers that have no null form: a non-finite value becomes an error that names the member
  // in what.
  if (std::isfinite(v)) return Ok();
  return Unexpected(NewError(fmt::format("json: unsupported value: {} ({})",
                                         std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf"), what)));
}

void writeConf(json::Writer& w, ConfFloat64 v) {
  std::string text;
  AppendConfFloat64(text, v);
  // Raw, because the text is already a finished JSON number or null.
  w.Raw(text);
}

void writeStringIf(json::Writer& w, std::string_view key, const std::string& v) {
  // An empty string leaves no trace in the output, so empty and unset look the same to a reader.
  if (!v.empty()) w.Key(key).String(v);
}

// Each value in m is itself JSON text and is written as a value, not as a quoted string. An empty
// map writes nothing, not even the key. A value that WriteRawValue refuses ends the function with
// the object still open.
Status writeRawMap(json::Writer& w, std::string_view key,
                   const std::map<std::string, std::string>& m) {
  if (m.empty()) return Ok();
  w.Key(key).BeginObject();
  for (const auto& [k, v] : m) {
    w.Key(k);
    // An empty string is not a JSON value, so null takes its place and the member stays well
    // formed.
    if (v.empty()) {
      w.Null();
    } else if (auto st = internal::WriteRawValue(w, v, fmt::format("config {} {}", key, Quote(k)));
               !st) {
      return st;
    }
  }
  w.EndObject();
  return Ok();
}

// Writes [] for an empty list; callers that want the member left out test for that before they
// write the key.
void writeStrings(json::Writer& w, const std::vector<std::string>& list) {
  w.BeginArray();
  for (const auto& s : list) w.String(s);
  w.EndArray();
}

void writeResult(json::Writer& w, const ValueMappingResult& r) {
  w.BeginObject();
  writeStringIf(w, "text", r.text);
  writeStringIf(w, "color", r.color);
  // Index 0 is left out, so a reader cannot tell it from an index that was never set.
  if (r.index != 0) w.Key("index").Int(r.index);
  w.EndObject();
}

// Each mapping becomes an object with "type" and "options". The type string names the variant's
// alternative, and readMappings uses it to choose which one to build, so both functions must know
// the same names.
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
      // An absent bound leaves out its key, while a present but non-finite one is written as null
      // and comes back as a present minus infinity.
      if (r->from) writeConf(w.Key("from"), *r->from);
      if (r->to) writeConf(w.Key("to"), *r->to);
      writeResult(w.Key("result"), r->result);
      w.EndObject();
    } else {
      // The two tests above leave only this alternative. If the variant gained another one,
      // std::get would throw for it until a branch is added.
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
  // Written for every threshold, as null when not finite; readThreshold then leaves the value at
  // its default.
  writeConf(w.Key("value"), t.value);
  writeStringIf(w, "color", t.color);
  writeStringIf(w, "state", t.state);
  w.EndObject();
}

// Only the raw JSON parts, query and panelsState, can make this fail. It then returns with its
// objects still open in w.
Status writeLink(json::Writer& w, const DataLink& link) {
  w.BeginObject();
  writeStringIf(w, "title", link.title);
  // Only true is written, so a missing key stands for false.
  if (link.target_blank) w.Key("targetBlank").Bool(true);
  writeStringIf(w, "url", link.url);
  if (link.internal) {
    const InternalDataLink& in = *link.internal;
    w.Key("internal").BeginObject();
    if (!in.query.empty()) {
      if (auto st = internal::WriteRawValue(w.Key("query"), in.query, "link query"); !st) return st;
    }
    writeStringIf(w, "datasourceUid", in.datasource_uid);
    writeStringIf(w, "datasourceName", in.datasource_name);
    if (!in.panels_state.empty()) {
      if (auto st =
              internal::WriteRawValue(w.Key("panelsState"), in.panels_state, "link panelsState");
          !st) {
        return st;
      }
    }
    // An empty list is left out like an absent one, so the difference between them is lost in the
    // JSON form.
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
  writeStringIf(w, "displayName", c.display_name);
  writeStringIf(w, "displayNameFromDS", c.display_name_from_ds);
  writeStringIf(w, "path", c.path);
  writeStringIf(w, "description", c.description);
  // Optional flags are tested for presence, not value: a flag set to false is still written,
  // unlike targetBlank in a link.
  if (c.filterable) w.Key("filterable").Bool(*c.filterable);
  if (c.writeable) w.Key("writeable").Bool(*c.writeable);
  writeStringIf(w, "unit", c.unit);
  if (c.decimals) w.Key("decimals").Uint(*c.decimals);
  if (c.min) writeConf(w.Key("min"), *c.min);
  if (c.max) writeConf(w.Key("max"), *c.max);
  // Zero means no interval. NaN compares unequal to zero, so it enters the branch and is refused
  // by finite. Here a non-finite number is an error, whereas min and max turn it into null.
  if (c.interval != 0) {
    if (auto st = finite(c.interval, "interval"); !st) return st;
    w.Key("interval").Double(c.interval);
  }
  if (!c.mappings.empty()) writeMappings(w.Key("mappings"), c.mappings);
  // Once thresholds are present, mode and steps are both written, even as an empty string and an
  // empty array.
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
  // A type config without an enum gives an empty "type" object, which reads back as a present type
  // config.
  if (c.type_config) {
    w.Key("type").BeginObject();
    if (const auto& e = c.type_config->enum_config) {
      w.Key("enum").BeginObject();
      // The text list is written even when empty; the three lists after it only when they have
      // entries.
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
  // On failure the opened object is never closed, so the caller has to discard what w has
  // collected.
  if (auto st = internal::WriteFieldConfigMembers(w, config); !st) return st;
  w.EndObject();
  return Ok();
}

Result<std::string> MarshalJSON(const FieldConfig& config) {
  std::string out;
  json::Writer w(out);
  // The unfinished text in out is dropped here; the caller gets the error alone.
  if (auto st = WriteJSON(w, config); !st) return Unexpected(st.error());
  return out;
}

// Returns a plain string because nothing in a mapping can fail to encode: it has no raw JSON
// parts, and non-finite bounds become null.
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
  // get returns an error code that converts to true on failure. The object it fills is a view into
  // the parsed document and must not outlive the parser.
  if (e.get_object().get(o))
    return Unexpected(NewError(fmt::format("{}: expected a JSON object", what)));
  return o;
}

Result<array> asArray(element e, std::string_view what) {
  array a;
  if (e.get_array().get(a))
    return Unexpected(NewError(fmt::format("{}: expected a JSON array", what)));
  return a;
}

Result<ConfFloat64> readConf(element e) {
  // A null is a value here, not an absent one: "min": null sets min to minus infinity.
  if (e.is_null()) return -std::numeric_limits<double>::infinity();
  return internal::GetNumber(e, "ConfFloat64");
}

Result<std::vector<std::string>> readStrings(element e, std::string_view what) {
  auto a = asArray(e, what);
  if (!a) return Unexpected(a.error());
  std::vector<std::string> out;
  for (element item : *a) {
    auto s = internal::GetString(item, what);
    // One item that is not accepted fails the whole list; no partial list is returned.
    if (!s) return Unexpected(s.error());
    out.push_back(*std::move(s));
  }
  return out;
}

Result<std::map<std::string, std::string>> readRawMap(element e, std::string_view what) {
  auto o = asObject(e, what);
  if (!o) return Unexpected(o.error());
  std::map<std::string, std::string> out;
  // The value is kept as its JSON text, ready for writeRawMap to put back. If a key is repeated,
  // the last value stays.
  for (auto [k, v] : *o) out[std::string(k)] = internal::Raw(v);
  return out;
}

Result<ValueMappingResult> readResult(element e) {
  auto o = asObject(e, "value mapping result");
  if (!o) return Unexpected(o.error());
  ValueMappingResult r;
  // Keys other than these three are skipped without an error, and a missing one leaves its member
  // at the default.
  for (auto [k, v] : *o) {
    if (k == "text") {
      auto text = internal::GetString(v, "text");
      if (!text) return Unexpected(text.error());
      r.text = *std::move(text);
    } else if (k == "color") {
      auto color = internal::GetString(v, "color");
      if (!color) return Unexpected(color.error());
      r.color = *std::move(color);
    } else if (k == "index") {
      auto index = internal::GetInt(v, "index");
      if (!index) return Unexpected(index.error());
      r.index = *std::move(index);
    }
  }
  return r;
}

Result<ValueMappings> readMappings(element e) {
  auto a = asArray(e, "mappings");
  if (!a) return Unexpected(a.error());
  ValueMappings out;
  for (element item : *a) {
    auto o = asObject(item, "value mapping");
    if (!o) return Unexpected(o.error());
    std::string type;
    // Only remembered in this loop and decoded after it, since "options" may come before "type" in
    // the object and cannot be interpreted until the type is known.
    element options;
    bool has_options = false;
    for (auto [k, v] : *o) {
      if (k == "type") {
        // The raw text is taken so that a type that is not a string still shows up in the error
        // message below. For a string the quotes are cut off: "range" with its quotes has 7
        // characters, and substr(1, 5) leaves range.
        type = internal::Raw(v);
        if (type.size() >= 2 && type.front() == '"' && type.back() == '"')
          type = type.substr(1, type.size() - 2);
      } else if (k == "options") {
        options = v;
        has_options = true;
      }
    }
    // Also catches a missing type, which is still the empty string. After this test the last else
    // below can only mean "special".
    if (type != "value" && type != "range" && type != "special") {
      return Unexpected(NewError(fmt::format("unknown mapping type: {}", type)));
    }
    if (!has_options) return Unexpected(NewError("value mapping without options"));
    auto opts = asObject(options, "value mapping options");
    if (!opts) return Unexpected(opts.error());
    if (type == "value") {
      ValueMapper m;
      // Here the keys are data, not fixed names: each is the text to map, and its value is the
      // result for it.
      for (auto [k, v] : *opts) {
        auto value = readResult(v);
        if (!value) return Unexpected(value.error());
        m.values[std::string(k)] = *std::move(value);
      }
      out.emplace_back(std::move(m));
    } else if (type == "range") {
      RangeValueMapper m;
      // Both bounds are optional, so a range may be open at either end; other keys are skipped.
      for (auto [k, v] : *opts) {
        if (k == "from") {
          auto from = readConf(v);
          if (!from) return Unexpected(from.error());
          m.from = *std::move(from);
        } else if (k == "to") {
          auto to = readConf(v);
          if (!to) return Unexpected(to.error());
          m.to = *std::move(to);
        } else if (k == "result") {
          auto result = readResult(v);
          if (!result) return Unexpected(result.error());
          m.result = *std::move(result);
        }
      }
      out.emplace_back(std::move(m));
    } else {
      // Reached only for "special", because other types were refused before the options were read.
      SpecialValueMapper m;
      for (auto [k, v] : *opts) {
        if (k == "match") {
          auto match = internal::GetString(v, "match");
          if (!match) return Unexpected(match.error());
          m.match = *std::move(match);
        } else if (k == "result") {
          auto result = readResult(v);
          if (!result) return Unexpected(result.error());
          m.result = *std::move(result);
        }
      }
      out.emplace_back(std::move(m));
    }
  }
  return out;
}

// Stricter than the other readers here: a key it does not know is an error instead of being
// skipped.
Result<Threshold> readThreshold(element e) {
  auto o = asObject(e, "threshold");
  if (!o) return Unexpected(o.error());
  Threshold t;
  for (auto [k, v] : *o) {
    if (k == "color") {
      auto color = internal::GetString(v, "color");
      if (!color) return Unexpected(color.error());
      t.color = *std::move(color);
    } else if (k == "state") {
      auto state = internal::GetString(v, "state");
      if (!state) return Unexpected(state.error());
      t.state = *std::move(state);
    } else if (k == "value") {
      // A null or any other value that is not a number is passed over and leaves the default, so
      // the null written for a non-finite threshold is accepted.
      if (v.is_number()) {
        auto value = internal::GetNumber(v, "value");
        if (!value) return Unexpected(value.error());
        t.value = *std::move(value);
      }
    } else {
      return Unexpected(NewError(fmt::format("unexpected field: {}", k)));
    }
  }
  return t;
}

Result<DataLink> readLink(element e) {
  auto o = asObject(e, "link");
  if (!o) return Unexpected(o.error());
  DataLink link;
  for (auto [k, v] : *o) {
    if (k == "title") {
      auto title = internal::GetString(v, "title");
      if (!title) return Unexpected(title.error());
      link.title = *std::move(title);
    } else if (k == "targetBlank") {
      auto target_blank = internal::GetBool(v, "targetBlank");
      if (!target_blank) return Unexpected(target_blank.error());
      link.target_blank = *std::move(target_blank);
    } else if (k == "url") {
      auto url = internal::GetString(v, "url");
      if (!url) return Unexpected(url.error());
      link.url = *std::move(url);
    } else if (k == "internal" && !v.is_null()) {
      auto io = asObject(v, "internal");
      if (!io) return Unexpected(io.error());
      InternalDataLink in;
      for (auto [ik, iv] : *io) {
        if (ik == "query") {
          // Kept as JSON text without a look at its content; writeLink puts it back through
          // WriteRawValue.
          in.query = internal::Raw(iv);
        } else if (ik == "datasourceUid") {
          auto datasource_uid = internal::GetString(iv, ik);
          if (!datasource_uid) return Unexpected(datasource_uid.error());
          in.datasource_uid = *std::move(datasource_uid);
        } else if (ik == "datasourceName") {
          auto datasource_name = internal::GetString(iv, ik);
          if (!datasource_name) return Unexpected(datasource_name.error());
          in.datasource_name = *std::move(datasource_name);
        } else if (ik == "panelsState") {
          in.panels_state = internal::Raw(iv);
        } else if (ik == "transformations" && !iv.is_null()) {
          auto ta = asArray(iv, ik);
          if (!ta) return Unexpected(ta.error());
          // Set before the loop, so an empty array gives a present, empty list, while a null
          // leaves the list absent.
          in.transformations.emplace();
          for (element te : *ta) {
            auto to = asObject(te, "transformation");
            if (!to) return Unexpected(to.error());
            LinkTransformationConfig t;
            for (auto [tk, tv] : *to) {
              if (tk == "type") {
                auto type = internal::GetString(tv, tk);
                if (!type) return Unexpected(type.error());
                t.type = *std::move(type);
              } else if (tk == "field") {
                auto field = internal::GetString(tv, tk);
                if (!field) return Unexpected(field.error());
                t.field = *std::move(field);
              } else if (tk == "expression") {
                auto expression = internal::GetString(tv, tk);
                if (!expression) return Unexpected(expression.error());
                t.expression = *std::move(expression);
              } else if (tk == "mapValue") {
                auto map_value = internal::GetString(tv, tk);
                if (!map_value) return Unexpected(map_value.error());
                t.map_value = *std::move(map_value);
              }
            }
            in.transformations->push_back(std::move(t));
          }
        } else if (ik == "timeRange" && !iv.is_null()) {
          auto ro = asObject(iv, ik);
          if (!ro) return Unexpected(ro.error());
          LinkTimeRange range;
          for (auto [rk, rv] : *ro) {
            // The string is read before the key is tested, so each member of the range has to pass
            // GetString, including those that are then ignored.
            auto text = internal::GetString(rv, rk);
            if (!text) return Unexpected(text.error());
            if (rk == "from") {
              auto from = internal::ParseRFC3339(*text);
              if (!from) return Unexpected(from.error());
              range.from = *std::move(from);
            } else if (rk == "to") {
              auto to = internal::ParseRFC3339(*text);
              if (!to) return Unexpected(to.error());
              range.to = *std::move(to);
            }
          }
          // Assigned once the object has been read; if "from" or "to" was missing, that end keeps
          // its default.
          in.range = range;
        }
      }
      // Moved in only when complete, after all members of the internal object have been read.
      link.internal = std::move(in);
    }
  }
  return link;
}

}  // namespace

namespace internal {

// One member of a FieldConfig object; false when `key` is not a FieldConfig key.
Result<bool> ReadFieldConfigMember(std::string_view k, element v, FieldConfig& c) {
  // Handles one member per call and adds it to c, so the caller can go through an object that
  // mixes config keys with its own and treat those answered with false itself. An error means that
  // the key was known but its value was not acceptable.
  if (k == "displayName") {
    auto display_name = GetString(v, k);
    if (!display_name) return Unexpected(display_name.error());
    c.display_name = *std::move(display_name);
  } else if (k == "displayNameFromDS") {
    auto display_name_from_ds = GetString(v, k);
    if (!display_name_from_ds) return Unexpected(display_name_from_ds.error());
    c.display_name_from_ds = *std::move(display_name_from_ds);
  } else if (k == "path") {
    auto path = GetString(v, k);
    if (!path) return Unexpected(path.error());
    c.path = *std::move(path);
  } else if (k == "description") {
    auto description = GetString(v, k);
    if (!description) return Unexpected(description.error());
    c.description = *std::move(description);
  } else if (k == "filterable") {
    auto filterable = GetBool(v, k);
    if (!filterable) return Unexpected(filterable.error());
    c.filterable = *std::move(filterable);
  } else if (k == "writeable") {
    auto writeable = GetBool(v, k);
    if (!writeable) return Unexpected(writeable.error());
    c.writeable = *std::move(writeable);
  } else if (k == "unit") {
    auto unit = GetString(v, k);
    if (!unit) return Unexpected(unit.error());
    c.unit = *std::move(unit);
  } else if (k == "decimals") {
    uint64_t d = 0;
    // get_uint64 refuses negative numbers and fractions, and the limit protects the cast below:
    // 65535 passes, 65536 would wrap to 0.
    if (v.get_uint64().get(d) || d > 0xFFFF)
      return Unexpected(NewError("decimals: expected a 16-bit unsigned integer"));
    c.decimals = uint16_t(d);
  } else if (k == "min") {
    auto min = readConf(v);
    if (!min) return Unexpected(min.error());
    c.min = *std::move(min);
  } else if (k == "max") {
    auto max = readConf(v);
    if (!max) return Unexpected(max.error());
    c.max = *std::move(max);
  } else if (k == "interval") {
    auto interval = GetNumber(v, k);
    if (!interval) return Unexpected(interval.error());
    c.interval = *std::move(interval);
  } else if (k == "mappings") {
    auto mappings = readMappings(v);
    if (!mappings) return Unexpected(mappings.error());
    c.mappings = *std::move(mappings);
  } else if (k == "thresholds") {
    auto o = asObject(v, k);
    if (!o) return Unexpected(o.error());
    // Built in a local and assigned after the loop, so a bad step does not leave half a threshold
    // list in c. Keys other than mode and steps are skipped.
    ThresholdsConfig t;
    for (auto [tk, tv] : *o) {
      if (tk == "mode") {
        auto mode = GetString(tv, tk);
        if (!mode) return Unexpected(mode.error());
        t.mode = *std::move(mode);
      } else if (tk == "steps") {
        auto a = asArray(tv, tk);
        if (!a) return Unexpected(a.error());
        for (element s : *a) {
          auto th = readThreshold(s);
          if (!th) return Unexpected(th.error());
          t.steps.push_back(*std::move(th));
        }
      }
    }
    c.thresholds = std::move(t);
  } else if (k == "color") {
    auto color = readRawMap(v, k);
    if (!color) return Unexpected(color.error());
    c.color = *std::move(color);
  } else if (k == "links") {
    auto a = asArray(v, k);
    if (!a) return Unexpected(a.error());
    for (element l : *a) {
      auto link = readLink(l);
      if (!link) return Unexpected(link.error());
      // Links go straight into c.links, added to those already there; the other members replace
      // what c held.
      c.links.push_back(*std::move(link));
    }
  } else if (k == "noValue") {
    auto no_value = GetString(v, k);
    if (!no_value) return Unexpected(no_value.error());
    c.no_value = *std::move(no_value);
  } else if (k == "type") {
    auto o = asObject(v, k);
    if (!o) return Unexpected(o.error());
    FieldTypeConfig tc;
    for (auto [tk, tv] : *o) {
      // Only a non-null "enum" is read. Other keys are skipped, so a type object with nothing else
      // in it is still accepted.
      if (tk != "enum" || tv.is_null()) continue;
      auto eo = asObject(tv, tk);
      if (!eo) return Unexpected(eo.error());
      EnumFieldConfig ec;
      for (auto [ek, ev] : *eo) {
        if (ek == "text") {
          auto text = readStrings(ev, ek);
          if (!text) return Unexpected(text.error());
          ec.text = *std::move(text);
        } else if (ek == "color") {
          auto color = readStrings(ev, ek);
          if (!color) return Unexpected(color.error());
          ec.color = *std::move(color);
        } else if (ek == "icon") {
          auto icon = readStrings(ev, ek);
          if (!icon) return Unexpected(icon.error());
          ec.icon = *std::move(icon);
        } else if (ek == "description") {
          auto description = readStrings(ev, ek);
          if (!description) return Unexpected(description.error());
          ec.description = *std::move(description);
        }
      }
      tc.enum_config = std::move(ec);
    }
    // Assigned even when no enum was found, which keeps an empty "type" object distinct from a
    // missing one.
    c.type_config = std::move(tc);
  } else if (k == "custom") {
    auto custom = readRawMap(v, k);
    if (!custom) return Unexpected(custom.error());
    c.custom = *std::move(custom);
  } else
    return false;
  return true;
}

Result<FieldConfig> ReadFieldConfig(element e) {
  auto o = asObject(e, "config");
  if (!o) return Unexpected(o.error());
  FieldConfig c;
  for (auto [k, v] : *o) {
    auto known = ReadFieldConfigMember(k, v, c);
    // Only errors are tested: a result that holds false marks an unknown key, which is skipped, so
    // extra members in a config do no harm.
    if (!known) return Unexpected(known.error());
  }
  return c;
}

}  // namespace internal

Result<FieldConfig> FieldConfigFromJSON(std::string_view json) {
  // The callback builds a FieldConfig with its own strings, so the result does not depend on the
  // parsed document.
  return internal::ParseWith(json, [](element root) { return internal::ReadFieldConfig(root); });
}

Result<ValueMappings> ValueMappingsFromJSON(std::string_view json) {
  return internal::ParseWith(json, [](element root) { return readMappings(root); });
}

Result<Threshold> ThresholdFromJSON(std::string_view json) {
  return internal::ParseWith(json, [](element root) { return readThreshold(root); });
}

}  // namespace cv::data
