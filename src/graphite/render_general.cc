// The general reader of a render answer: every shape the host or another Graphite may send
// (the list form with odd members, the object form with series and meta, typed point values),
// read with simdjson's on-demand parser and told apart by clear per-query errors.
#include <memory>
#include <simdjson.h>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/json_number.h"
#include "data/field.h"
#include "data/vector.h"
#include "graphite/render_parse.h"
#include "graphite/render_parse_internal.h"

namespace graphite {
namespace internal {
namespace {

namespace od = simdjson::ondemand;
using cv::data::Time;

struct ParseFailure {
  std::string text;
};

std::string jsonTypeName(od::json_type t) {
  switch (t) {
    case od::json_type::array:
      return "array";
    case od::json_type::object:
      return "object";
    case od::json_type::number:
      return "number";
    case od::json_type::string:
      return "string";
    case od::json_type::boolean:
      return "bool";
    case od::json_type::null:
      return "null";
  }
  return "value";
}

std::string syntaxError(simdjson::error_code code) {
  return fmt::format("invalid JSON: {}", simdjson::error_message(code));
}

std::string_view trimRight(std::string_view s) {
  while (!s.empty() && IsJsonSpace(s.back())) s.remove_suffix(1);
  return s;
}

// The general reader leaves numbers, strings and literals to the helpers below, which read the
// token's own text: simdjson's on-demand getters misread some long numbers, refuse the ones past
// float64's range, refuse half surrogate pairs, and a value that is only skipped is never checked.

std::optional<ParseFailure> numberValue(od::value& v, double& out) {
  if (!cv::json::ReadNumber(trimRight(v.raw_json_token()), out))
    return ParseFailure{"invalid JSON: Problem while parsing a number"};
  return std::nullopt;
}

std::optional<ParseFailure> stringValue(od::value& v, std::string& out) {
  const std::string_view token = v.raw_json_token();
  if (ReadJsonString(token.data(), token.data() + token.size(), out) == nullptr)
    return ParseFailure{"invalid JSON: Problem while parsing a string"};
  // Consumed, not left to the iterator: it skips a string followed by ':' as if it were a key,
  // which would let {"a":"b":[...]} through.
  od::raw_json_string consumed;
  if (auto err = v.get_raw_json_string().get(consumed)) return ParseFailure{syntaxError(err)};
  return std::nullopt;
}

// A key's text: the on-demand key points just past its opening quote into the buffer that ends
// at `end`; stage one found its closing quote, where ReadJsonString stops.
std::optional<ParseFailure> keyText(od::field& field, const char* end, std::string& out) {
  const char* quote = field.key().raw() - 1;
  if (ReadJsonString(quote, end, out) == nullptr)
    return ParseFailure{"invalid JSON: Problem while parsing a string"};
  return std::nullopt;
}

std::optional<ParseFailure> checkNull(od::value& v) {
  bool is_null = false;
  if (auto err = v.is_null().get(is_null)) return ParseFailure{syntaxError(err)};
  if (!is_null) return ParseFailure{syntaxError(simdjson::N_ATOM_ERROR)};
  return std::nullopt;
}

std::optional<ParseFailure> checkBool(od::value& v) {
  bool b = false;
  if (auto err = v.get_bool().get(b)) return ParseFailure{syntaxError(err)};
  return std::nullopt;
}

// Nesting that the general reader follows in values it does not use; simdjson's own default.
constexpr int kMaxDepth = 1024;

// Reads a value that is not used through to its end, so that it must be valid JSON as a whole.
std::optional<ParseFailure> checkValue(od::value v, const char* end, int depth) {
  if (depth > kMaxDepth) return ParseFailure{syntaxError(simdjson::DEPTH_ERROR)};
  od::json_type type;
  if (auto err = v.type().get(type)) return ParseFailure{syntaxError(err)};
  switch (type) {
    case od::json_type::null:
      return checkNull(v);
    case od::json_type::boolean:
      return checkBool(v);
    case od::json_type::number: {
      double d;
      return numberValue(v, d);
    }
    case od::json_type::string: {
      std::string s;
      return stringValue(v, s);
    }
    case od::json_type::array: {
      od::array arr;
      if (auto err = v.get_array().get(arr)) return ParseFailure{syntaxError(err)};
      for (auto element : arr) {
        od::value item;
        if (auto err = element.get(item)) return ParseFailure{syntaxError(err)};
        if (auto failure = checkValue(item, end, depth + 1)) return failure;
      }
      return std::nullopt;
    }
    case od::json_type::object: {
      od::object obj;
      if (auto err = v.get_object().get(obj)) return ParseFailure{syntaxError(err)};
      std::string key;
      for (auto result : obj) {
        od::field field;
        if (auto err = std::move(result).get(field)) return ParseFailure{syntaxError(err)};
        if (auto failure = keyText(field, end, key)) return failure;
        if (auto failure = checkValue(field.value(), end, depth + 1)) return failure;
      }
      return std::nullopt;
    }
  }
  return ParseFailure{syntaxError(simdjson::INCORRECT_TYPE)};
}

// Runs f(key, member, type) for each member of obj, stopping at the first failure.
template <class F>
std::optional<ParseFailure> forEachField(od::object obj, const char* end, F&& f) {
  std::string key;
  for (auto result : obj) {
    od::field field;
    if (auto err = std::move(result).get(field)) return ParseFailure{syntaxError(err)};
    if (auto failure = keyText(field, end, key)) return failure;
    od::value member = field.value();
    od::json_type type;
    if (auto err = member.type().get(type)) return ParseFailure{syntaxError(err)};
    if (auto failure = f(key, member, type)) return failure;
  }
  return std::nullopt;
}

// Every shape the scanner leaves: the object shape, null series, points in other forms, members
// of any JSON type. Reads through simdjson's on-demand API and checks every value it passes.
class GeneralSeriesReader : public SeriesBuilder {
 public:
  GeneralSeriesReader(std::string_view ref_id, std::string_view body)
      : SeriesBuilder(ref_id, body.size()), end_(body.data() + body.size()) {}

  // Appends one frame per series of `series` (a list or null) to out.
  std::optional<ParseFailure> ParseList(od::value list, cv::data::Frames& out) {
    od::json_type type;
    if (auto err = list.type().get(type)) return ParseFailure{syntaxError(err)};
    if (type == od::json_type::null) return checkNull(list);
    if (type != od::json_type::array)
      return ParseFailure{fmt::format("expected a list of series, found {}", jsonTypeName(type))};
    od::array arr;
    if (auto err = list.get_array().get(arr)) return ParseFailure{syntaxError(err)};
    size_t index = 0;
    for (auto element : arr) {
      od::value v;
      if (auto err = element.get(v)) return ParseFailure{syntaxError(err)};
      if (auto failure = parseSeries(v, index, out)) return failure;
      if (limit_error_) return ParseFailure{limit_error_->Text()};
      ++index;
    }
    return std::nullopt;
  }

  // A later "series" member replaces the list before it, and with it its point errors and cost.
  void StartList() {
    point_error_.reset();
    cost_ = 0;
  }

 private:
  std::optional<ParseFailure> parseSeries(od::value v, size_t index, cv::data::Frames& out) {
    od::json_type type;
    if (auto err = v.type().get(type)) return ParseFailure{syntaxError(err)};
    auto frame = newFrame();
    auto& times = frame->fields[0].Values<Time>();
    auto& values = frame->fields[1].NullableValues<double>();
    std::string target, key;
    std::vector<PendingTag> tags;
    bool has_tags = false;
    const std::optional<cv::Error> error_before = point_error_;
    if (type == od::json_type::null) {
      if (auto failure = checkNull(v)) return failure;
    } else {
      if (type != od::json_type::object)
        return ParseFailure{
            fmt::format("series {}: expected an object, found {}", index, jsonTypeName(type))};
      od::object obj;
      if (auto err = v.get_object().get(obj)) return ParseFailure{syntaxError(err)};
      for (auto result : obj) {
        od::field field;
        if (auto err = std::move(result).get(field)) return ParseFailure{syntaxError(err)};
        if (auto failure = keyText(field, end_, key)) return failure;
        od::value member = field.value();
        if (KeyIs(key, "target")) {
          if (auto failure = readTarget(member, index, target)) return failure;
        } else if (KeyIs(key, "datapoints")) {
          times.Clear();
          values.Clear();
          point_error_ = error_before;  // only the last datapoints member counts
          if (auto failure = readPoints(member, index, times, values)) return failure;
        } else if (KeyIs(key, "tags")) {
          if (auto failure = readTags(member, index, tags, has_tags)) return failure;
        } else if (auto failure = checkValue(member, end_, 1)) {
          return failure;
        }
      }
    }
    if (!charge(frameCost(*frame, target, tags, has_tags))) return std::nullopt;
    if (point_error_) return std::nullopt;  // no frame is returned; keep validating the body
    finishFrame(*frame, std::move(target), tags, has_tags);
    out.push_back(std::move(frame));
    return std::nullopt;
  }

  // Checks a member's JSON type: a valid null sets is_null; another type than `want` fails.
  static std::optional<ParseFailure> checkType(od::value& member, od::json_type want, size_t index,
                                               std::string_view what, bool& is_null) {
    od::json_type type;
    if (auto err = member.type().get(type)) return ParseFailure{syntaxError(err)};
    is_null = type == od::json_type::null;
    if (is_null) return checkNull(member);
    if (type == want) return std::nullopt;
    return ParseFailure{fmt::format("series {}: {}: expected {}, found {}", index, what,
                                    want == od::json_type::string  ? "a string"
                                    : want == od::json_type::array ? "a list"
                                                                   : "an object",
                                    jsonTypeName(type))};
  }

  std::optional<ParseFailure> readTarget(od::value member, size_t index, std::string& target) {
    bool is_null = false;
    if (auto failure = checkType(member, od::json_type::string, index, "target", is_null))
      return failure;
    if (is_null) return std::nullopt;
    return stringValue(member, target);
  }

  std::optional<ParseFailure> readTags(od::value member, size_t index,
                                       std::vector<PendingTag>& tags, bool& has_tags) {
    bool is_null = false;
    if (auto failure = checkType(member, od::json_type::object, index, "tags", is_null))
      return failure;
    if (is_null) {  // a null map replaces what came before
      tags.clear();
      has_tags = false;
      return std::nullopt;
    }
    has_tags = true;
    od::object obj;
    if (auto err = member.get_object().get(obj)) return ParseFailure{syntaxError(err)};
    return forEachField(
        obj, end_,
        [&](const std::string& key, od::value& v, od::json_type vt) -> std::optional<ParseFailure> {
          PendingTag tag{key, std::nullopt};
          if (vt == od::json_type::string) {
            std::string text;
            if (auto failure = stringValue(v, text)) return failure;
            tag.text = std::move(text);
          } else if (vt == od::json_type::number) {
            double d = 0;
            if (auto failure = numberValue(v, d)) return failure;
            tag.text = NumberTagText(d);
          } else if (auto failure = checkValue(v, end_, 2)) {
            return failure;
          }
          if (!chargeTag(tag)) return ParseFailure{limit_error_->Text()};
          tags.push_back(std::move(tag));
          return std::nullopt;
        });
  }

  // A nullable float: null, a number, or an object with Float64/Valid members (which always
  // yields a valid number). Anything else fails.
  [[gnu::noinline]] std::optional<ParseFailure> readFloat(od::value v, double& out, bool& valid,
                                                          const char* what) const {
    od::json_type type;
    if (auto err = v.type().get(type)) return ParseFailure{syntaxError(err)};
    switch (type) {
      case od::json_type::null:
        valid = false;
        out = 0;
        return checkNull(v);
      case od::json_type::number:
        valid = true;
        return numberValue(v, out);
      case od::json_type::object: {
        od::object obj;
        if (auto err = v.get_object().get(obj)) return ParseFailure{syntaxError(err)};
        out = 0;
        auto failure = forEachField(
            obj, end_,
            [&](const std::string& key, od::value& member,
                od::json_type mt) -> std::optional<ParseFailure> {
              if (KeyIs(key, "float64")) {
                if (mt == od::json_type::null) return checkNull(member);
                if (mt != od::json_type::number)
                  return ParseFailure{fmt::format("{}: Float64: expected a number, found {}", what,
                                                  jsonTypeName(mt))};
                return numberValue(member, out);
              }
              if (KeyIs(key, "valid")) {
                if (mt == od::json_type::null) return checkNull(member);
                if (mt != od::json_type::boolean)
                  return ParseFailure{
                      fmt::format("{}: Valid: expected a bool, found {}", what, jsonTypeName(mt))};
                return checkBool(member);
              }
              return checkValue(member, end_, 3);
            });
        if (failure) return failure;
        valid = true;
        return std::nullopt;
      }
      default:
        return ParseFailure{
            fmt::format("{}: cannot decode a {} as a nullable float", what, jsonTypeName(type))};
    }
  }

  // Adds one row, or records why the point cannot become one (then no frame is returned and
  // later rows are not kept).
  void addRow(double value, bool value_valid, double ts, bool ts_valid,
              cv::data::Column<Time>& times, cv::data::NullableColumn<double>& values) {
    if (point_error_) return;
    int64_t seconds = 0;
    if (!rowSeconds(ts, ts_valid, seconds)) return;
    times.Append(Time(std::chrono::seconds(seconds)));
    if (value_valid) {
      values.Append(value);
    } else {
      values.AppendNull();
    }
  }

  std::optional<ParseFailure> readPoints(od::value member, size_t index,
                                         cv::data::Column<Time>& times,
                                         cv::data::NullableColumn<double>& values) {
    bool is_null = false;
    if (auto failure = checkType(member, od::json_type::array, index, "datapoints", is_null))
      return failure;
    if (is_null) return std::nullopt;
    od::array points;
    if (auto err = member.get_array().get(points)) return ParseFailure{syntaxError(err)};
    // The common form, lists of [number|null, number|null], is read by a scanner of its own over
    // the array's text; anything else is read again by the general path below.
    std::string_view text;
    if (auto err = points.raw_json().get(text)) return ParseFailure{syntaxError(err)};
    const std::optional<cv::Error> saved_error = point_error_;
    if (scanPoints(text, times, values)) return std::nullopt;
    times.Clear();
    values.Clear();
    point_error_ = saved_error;
    std::string copy(text);
    copy.reserve(copy.size() + simdjson::SIMDJSON_PADDING);
    od::parser parser;
    od::document doc;
    if (auto err = parser.iterate(copy).get(doc)) return ParseFailure{syntaxError(err)};
    if (auto err = doc.get_array().get(points)) return ParseFailure{syntaxError(err)};
    // Keys inside the points lie in the copy.
    const char* const body_end = std::exchange(end_, copy.data() + copy.size());
    auto failure = readPointList(points, index, times, values);
    end_ = body_end;
    return failure;
  }

  std::optional<ParseFailure> readPointList(od::array points, size_t index,
                                            cv::data::Column<Time>& times,
                                            cv::data::NullableColumn<double>& values) {
    size_t row = 0;
    for (auto element : points) {
      od::value point;
      if (auto err = element.get(point)) return ParseFailure{syntaxError(err)};
      double value = 0, ts = 0;
      bool value_valid = false, ts_valid = false;
      od::json_type pt;
      if (auto e = point.type().get(pt)) return ParseFailure{syntaxError(e)};
      if (pt == od::json_type::array) {
        od::array pair;
        if (auto err = point.get_array().get(pair)) return ParseFailure{syntaxError(err)};
        size_t k = 0;
        for (auto item : pair) {
          od::value v;
          if (auto e = item.get(v)) return ParseFailure{syntaxError(e)};
          if (k == 0) {
            if (auto f = readFloat(v, value, value_valid, "data point value"))
              return annotate(*f, index, row);
          } else if (k == 1) {
            if (auto f = readFloat(v, ts, ts_valid, "data point timestamp"))
              return annotate(*f, index, row);
          } else if (auto f = checkValue(v, end_, 4)) {  // members past the second are ignored
            return annotate(*f, index, row);
          }
          ++k;
        }
      } else if (pt == od::json_type::null) {
        if (auto f = checkNull(point)) return annotate(*f, index, row);
      } else {
        return ParseFailure{
            fmt::format("series {}: datapoints[{}]: expected a [value, timestamp] list, found {}",
                        index, row, jsonTypeName(pt))};
      }
      ++row;
      addRow(value, value_valid, ts, ts_valid, times, values);
    }
    return std::nullopt;
  }

  static ParseFailure annotate(const ParseFailure& f, size_t index, size_t row) {
    return ParseFailure{fmt::format("series {}: datapoints[{}]: {}", index, row, f.text)};
  }

  const char* end_;  // of the buffer the general reader's keys lie in
};

std::optional<ParseFailure> checkEnd(od::document& doc) {
  // Past the last structural character there is no location; anything else is trailing content.
  const char* rest = nullptr;
  if (doc.current_location().get(rest) == simdjson::SUCCESS)
    return ParseFailure{"invalid JSON: content after the top-level value"};
  return std::nullopt;
}

// Parser buffers grow to about five bytes per input byte. Small answers, the common case, reuse
// them across calls on a thread; after a large one they are freed, so an idle thread does not keep
// hundreds of megabytes.
constexpr size_t kKeptParserCapacity = 8 << 20;

RenderParse parseWith(od::parser& parser, const std::string& body, std::string_view ref_id) {
  RenderParse result;
  simdjson::padded_string_view input(body.data(), body.size(), body.capacity());
  od::document doc;
  auto start = [&]() -> std::optional<ParseFailure> {
    if (auto err = parser.iterate(input).get(doc)) return ParseFailure{syntaxError(err)};
    return std::nullopt;
  };
  if (body.capacity() - body.size() < simdjson::SIMDJSON_PADDING)
    throw cv::ProgrammingError("render body without simdjson padding");

  // The list shape: what graphite-web answers. A body of null was answered before.
  std::optional<ParseFailure> list_failure = start();
  od::json_type top = od::json_type::null;
  if (!list_failure) {
    if (auto err = doc.type().get(top)) list_failure = ParseFailure{syntaxError(err)};
  }
  if (!list_failure && top != od::json_type::array) {
    list_failure =
        ParseFailure{top == od::json_type::null
                         ? syntaxError(simdjson::N_ATOM_ERROR)
                         : fmt::format("expected a list of series, found {}", jsonTypeName(top))};
  }
  if (!list_failure) {
    GeneralSeriesReader series(ref_id, body);
    od::value root;
    if (auto err = doc.get_value().get(root)) {
      list_failure = ParseFailure{syntaxError(err)};
    } else {
      list_failure = series.ParseList(root, result.frames);
    }
    if (!list_failure) list_failure = checkEnd(doc);
    if (!list_failure || series.LimitError()) {
      Settle(result, series);
      return result;
    }
  }

  // The object shape of stores that send series metadata.
  result.tried_legacy = true;
  result.frames.clear();
  GeneralSeriesReader series(ref_id, body);
  const char* const end = body.data() + body.size();
  auto legacy = [&]() -> std::optional<ParseFailure> {
    if (auto failure = start()) return failure;
    od::json_type type;
    if (auto err = doc.type().get(type)) return ParseFailure{syntaxError(err)};
    if (type != od::json_type::object) {
      return ParseFailure{
          fmt::format("expected an object with series, found {} (as a list of series: {})",
                      jsonTypeName(type), list_failure->text)};
    }
    od::object obj;
    if (auto err = doc.get_object().get(obj)) return ParseFailure{syntaxError(err)};
    auto failure = forEachField(
        obj, end,
        [&](const std::string& key, od::value& member,
            od::json_type mt) -> std::optional<ParseFailure> {
          if (KeyIs(key, "series")) {
            result.frames.clear();
            series.StartList();
            return series.ParseList(member, result.frames);
          }
          if (KeyIs(key, "version") && mt != od::json_type::string && mt != od::json_type::null)
            return ParseFailure{
                fmt::format("version: expected a string, found {}", jsonTypeName(mt))};
          if (KeyIs(key, "meta") && mt != od::json_type::object && mt != od::json_type::null)
            return ParseFailure{
                fmt::format("meta: expected an object, found {}", jsonTypeName(mt))};
          return checkValue(member, end, 1);
        });
    if (failure) return failure;
    return checkEnd(doc);
  }();
  if (series.LimitError()) {
    Settle(result, series);
  } else if (legacy) {
    result.frames.clear();
    result.decode_error = cv::NewError(legacy->text);
  } else {
    Settle(result, series);
  }
  return result;
}

}  // namespace
}  // namespace internal

RenderParse ParseRenderBodyGeneral(const std::string& body, std::string_view ref_id) {
  if (internal::IsNullDocument(body)) return {};
  static thread_local simdjson::ondemand::parser parser;
  RenderParse result = internal::parseWith(parser, body, ref_id);
  if (parser.capacity() > internal::kKeptParserCapacity) parser = simdjson::ondemand::parser();
  return result;
}

}  // namespace graphite
