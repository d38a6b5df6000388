#include "graphite/render_parse.h"

#include <cmath>
#include <memory>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <simdjson.h>

#include "data/field.h"
#include "data/frame_meta.h"
#include "data/vector.h"
#include "core/strings.h"
#include "graphite/null_float.h"

namespace graphite {
namespace {

namespace od = simdjson::ondemand;
using cv::data::Time;

// An instant holds int64 nanoseconds, so whole seconds beyond this cannot be represented.
constexpr double kMaxUnixSeconds = 9223372036.0;

struct ParseFailure {
  std::string text;
};

std::string jsonTypeName(od::json_type t) {
  switch (t) {
    case od::json_type::array: return "array";
    case od::json_type::object: return "object";
    case od::json_type::number: return "number";
    case od::json_type::string: return "string";
    case od::json_type::boolean: return "bool";
    case od::json_type::null: return "null";
  }
  return "value";
}

bool keyIs(std::string_view key, std::string_view want) {
  if (key.size() != want.size()) return false;
  for (size_t i = 0; i < key.size(); ++i) {
    char a = key[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (a != want[i]) return false;
  }
  return true;
}

std::string syntaxError(simdjson::error_code code) {
  return fmt::format("invalid JSON: {}", simdjson::error_message(code));
}

// One tag of a series, kept until the object ends because "target" may come after "tags".
struct PendingTag {
  std::string key;
  std::optional<std::string> text;  // nullopt: no label unless the key is "name"
};

class SeriesParser {
 public:
  explicit SeriesParser(std::string_view ref_id) : ref_id_(ref_id) {}

  // Appends one frame per series of `series` (a list or null) to out.
  std::optional<ParseFailure> ParseList(od::value list, cv::data::Frames& out) {
    od::json_type type;
    if (auto err = list.type().get(type)) return ParseFailure{syntaxError(err)};
    if (type == od::json_type::null) return std::nullopt;
    if (type != od::json_type::array)
      return ParseFailure{fmt::format("expected a list of series, found {}", jsonTypeName(type))};
    od::array arr;
    if (auto err = list.get_array().get(arr)) return ParseFailure{syntaxError(err)};
    size_t index = 0;
    for (auto element : arr) {
      od::value v;
      if (auto err = element.get(v)) return ParseFailure{syntaxError(err)};
      if (auto failure = parseSeries(v, index, out)) return failure;
      ++index;
    }
    return std::nullopt;
  }

  std::optional<cv::Error> TakePointError() { return std::move(point_error_); }

 private:
  std::optional<ParseFailure> parseSeries(od::value v, size_t index, cv::data::Frames& out) {
    od::json_type type;
    if (auto err = v.type().get(type)) return ParseFailure{syntaxError(err)};
    auto frame = newFrame();
    auto& times = frame->fields[0].Values<Time>();
    auto& values = frame->fields[1].NullableValues<double>();
    std::string target;
    std::vector<PendingTag> tags;
    bool has_tags = false;
    if (type != od::json_type::null) {
      if (type != od::json_type::object)
        return ParseFailure{fmt::format("series {}: expected an object, found {}", index, jsonTypeName(type))};
      od::object obj;
      if (auto err = v.get_object().get(obj)) return ParseFailure{syntaxError(err)};
      for (auto field : obj) {
        std::string_view key;
        if (auto err = field.unescaped_key().get(key)) return ParseFailure{syntaxError(err)};
        od::value member = field.value();
        if (keyIs(key, "target")) {
          if (auto failure = readTarget(member, index, target)) return failure;
        } else if (keyIs(key, "datapoints")) {
          times.Clear();
          values.Clear();
          if (auto failure = readPoints(member, index, times, values)) return failure;
        } else if (keyIs(key, "tags")) {
          if (auto failure = readTags(member, index, tags, has_tags)) return failure;
        }
        // Other members are not ours; the iterator skips them.
      }
    }
    if (point_error_) return std::nullopt;  // no frame is returned; keep validating the body
    finishFrame(*frame, std::move(target), tags, has_tags);
    out.push_back(std::move(frame));
    return std::nullopt;
  }

// GCC 12 reports moving an empty std::optional<Labels> as a read of uninitialised memory.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
  std::shared_ptr<cv::data::Frame> newFrame() const {
    auto frame = std::make_shared<cv::data::Frame>();
    frame->ref_id = std::string(ref_id_);
    cv::data::FrameMeta meta;
    meta.type = std::string(cv::data::kFrameTypeTimeSeriesMulti);
    frame->meta = std::move(meta);
    frame->fields.emplace_back("time", std::nullopt, std::make_unique<cv::data::Column<Time>>());
    frame->fields.emplace_back("value", cv::data::Labels{},
                               std::make_unique<cv::data::NullableColumn<double>>());
    return frame;
  }
#pragma GCC diagnostic pop

  static void finishFrame(cv::data::Frame& frame, std::string target,
                          const std::vector<PendingTag>& tags, bool has_tags) {
    cv::data::Labels labels;
    if (has_tags) {
      for (const PendingTag& tag : tags) {
        if (tag.key == "name") {
          labels[tag.key] = target.substr(0, target.find(';'));
        } else if (tag.text) {
          labels[tag.key] = *tag.text;
        } else {
          labels.erase(tag.key);  // a later duplicate without a text replaces the earlier one
        }
      }
    }
    cv::data::Field& value = frame.fields[1];
    value.labels = std::move(labels);
    cv::data::FieldConfig config;
    config.display_name_from_ds = std::move(target);
    value.config = std::move(config);
  }

  std::optional<ParseFailure> readTarget(od::value member, size_t index, std::string& target) {
    od::json_type type;
    if (auto err = member.type().get(type)) return ParseFailure{syntaxError(err)};
    if (type == od::json_type::null) return std::nullopt;
    if (type != od::json_type::string)
      return ParseFailure{fmt::format("series {}: target: expected a string, found {}", index, jsonTypeName(type))};
    std::string_view text;
    if (auto err = member.get_string().get(text)) return ParseFailure{syntaxError(err)};
    target.assign(text);
    return std::nullopt;
  }

  std::optional<ParseFailure> readTags(od::value member, size_t index, std::vector<PendingTag>& tags,
                                       bool& has_tags) {
    od::json_type type;
    if (auto err = member.type().get(type)) return ParseFailure{syntaxError(err)};
    if (type == od::json_type::null) {  // a null map replaces what came before
      tags.clear();
      has_tags = false;
      return std::nullopt;
    }
    if (type != od::json_type::object)
      return ParseFailure{fmt::format("series {}: tags: expected an object, found {}", index, jsonTypeName(type))};
    has_tags = true;
    od::object obj;
    if (auto err = member.get_object().get(obj)) return ParseFailure{syntaxError(err)};
    for (auto field : obj) {
      std::string_view key;
      if (auto err = field.unescaped_key().get(key)) return ParseFailure{syntaxError(err)};
      PendingTag tag{std::string(key), std::nullopt};
      od::value v = field.value();
      od::json_type vt;
      if (auto err = v.type().get(vt)) return ParseFailure{syntaxError(err)};
      if (vt == od::json_type::string) {
        std::string_view text;
        if (auto err = v.get_string().get(text)) return ParseFailure{syntaxError(err)};
        tag.text = std::string(text);
      } else if (vt == od::json_type::number) {
        double d = 0;
        if (auto err = v.get_double().get(d)) return ParseFailure{syntaxError(err)};
        tag.text = FormatPlainFloat(d);
      }
      tags.push_back(std::move(tag));
    }
    return std::nullopt;
  }

  // A nullable float: null, a number, or an object with Float64/Valid members (which always
  // yields a valid number). Anything else fails.
  [[gnu::noinline]] static std::optional<ParseFailure> readFloat(od::value v, double& out, bool& valid,
                                               const char* what) {
    if (v.get_double().get(out) == simdjson::SUCCESS) {
      valid = true;
      return std::nullopt;
    }
    od::json_type type;
    if (auto err = v.type().get(type)) return ParseFailure{syntaxError(err)};
    switch (type) {
      case od::json_type::null:
        valid = false;
        out = 0;
        return std::nullopt;
      case od::json_type::number: {
        auto err = v.get_double().get(out);
        return ParseFailure{fmt::format("{}: {}", what, simdjson::error_message(err))};
      }
      case od::json_type::object: {
        od::object obj;
        if (auto err = v.get_object().get(obj)) return ParseFailure{syntaxError(err)};
        out = 0;
        for (auto field : obj) {
          std::string_view key;
          if (auto err = field.unescaped_key().get(key)) return ParseFailure{syntaxError(err)};
          od::value member = field.value();
          od::json_type mt;
          if (auto err = member.type().get(mt)) return ParseFailure{syntaxError(err)};
          if (keyIs(key, "float64")) {
            if (mt == od::json_type::null) continue;
            if (mt != od::json_type::number || member.get_double().get(out))
              return ParseFailure{fmt::format("{}: Float64: expected a number, found {}", what, jsonTypeName(mt))};
          } else if (keyIs(key, "valid")) {
            if (mt != od::json_type::null && mt != od::json_type::boolean)
              return ParseFailure{fmt::format("{}: Valid: expected a bool, found {}", what, jsonTypeName(mt))};
          }
        }
        valid = true;
        return std::nullopt;
      }
      default:
        return ParseFailure{fmt::format("{}: cannot decode a {} as a nullable float", what, jsonTypeName(type))};
    }
  }

  std::optional<ParseFailure> readPoints(od::value member, size_t index, cv::data::Column<Time>& times,
                                         cv::data::NullableColumn<double>& values) {
    od::json_type type;
    if (auto err = member.type().get(type)) return ParseFailure{syntaxError(err)};
    if (type == od::json_type::null) return std::nullopt;
    if (type != od::json_type::array)
      return ParseFailure{fmt::format("series {}: datapoints: expected a list, found {}", index, jsonTypeName(type))};
    od::array points;
    if (auto err = member.get_array().get(points)) return ParseFailure{syntaxError(err)};
    size_t row = 0;
    for (auto element : points) {
      od::value point;
      if (auto err = element.get(point)) return ParseFailure{syntaxError(err)};
      double value = 0, ts = 0;
      bool value_valid = false, ts_valid = false;
      od::array pair;
      auto err = point.get_array().get(pair);
      if (err == simdjson::SUCCESS) {
        size_t k = 0;
        for (auto item : pair) {
          od::value v;
          if (auto e = item.get(v)) return ParseFailure{syntaxError(e)};
          // Plain numbers are the common case; everything else takes the slow path.
          if (k == 0) {
            if (v.get_double().get(value) == simdjson::SUCCESS) [[likely]] {
              value_valid = true;
            } else if (auto f = readFloat(v, value, value_valid, "data point value")) {
              return annotate(*f, index, row);
            }
          } else if (k == 1) {
            if (v.get_double().get(ts) == simdjson::SUCCESS) [[likely]] {
              ts_valid = true;
            } else if (auto f = readFloat(v, ts, ts_valid, "data point timestamp")) {
              return annotate(*f, index, row);
            }
          }
          ++k;  // members past the second are ignored
        }
      } else if (err == simdjson::INCORRECT_TYPE) {
        od::json_type pt;
        if (auto e = point.type().get(pt)) return ParseFailure{syntaxError(e)};
        if (pt != od::json_type::null)
          return ParseFailure{fmt::format("series {}: datapoints[{}]: expected a [value, timestamp] list, found {}",
                                          index, row, jsonTypeName(pt))};
      } else {
        return ParseFailure{syntaxError(err)};
      }
      ++row;
      if (point_error_) continue;
      if (!ts_valid) {
        point_error_ = cv::NewError("failed to parse data point timestamp");
        continue;
      }
      const double seconds = std::trunc(ts);
      if (!(seconds >= -kMaxUnixSeconds && seconds <= kMaxUnixSeconds)) {
        point_error_ = cv::NewError(fmt::format(
            "failed to parse data point timestamp: {} is outside the range of representable times",
            cv::FormatFloatG(ts)));
        continue;
      }
      times.Append(Time(std::chrono::seconds(static_cast<int64_t>(seconds))));
      if (value_valid) {
        values.Append(value);
      } else {
        values.AppendNull();
      }
    }
    return std::nullopt;
  }

  static ParseFailure annotate(const ParseFailure& f, size_t index, size_t row) {
    return ParseFailure{fmt::format("series {}: datapoints[{}]: {}", index, row, f.text)};
  }

  std::string_view ref_id_;
  std::optional<cv::Error> point_error_;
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

  // The list shape: what graphite-web answers.
  std::optional<ParseFailure> list_failure = start();
  od::json_type top = od::json_type::null;
  if (!list_failure) {
    if (auto err = doc.type().get(top)) list_failure = ParseFailure{syntaxError(err)};
  }
  if (!list_failure && top == od::json_type::null) {
    // A null list is an empty one. Scalar roots are read from the document itself.
    bool is_null = false;
    if (auto err = doc.is_null().get(is_null)) list_failure = ParseFailure{syntaxError(err)};
    if (!list_failure) list_failure = checkEnd(doc);
    if (!list_failure) return result;
  } else if (!list_failure && top != od::json_type::array) {
    list_failure = ParseFailure{fmt::format("expected a list of series, found {}", jsonTypeName(top))};
  }
  if (!list_failure) {
    SeriesParser series(ref_id);
    od::value root;
    if (auto err = doc.get_value().get(root)) {
      list_failure = ParseFailure{syntaxError(err)};
    } else {
      list_failure = series.ParseList(root, result.frames);
    }
    if (!list_failure) list_failure = checkEnd(doc);
    if (!list_failure) {
      result.point_error = series.TakePointError();
      if (result.point_error) result.frames.clear();
      return result;
    }
  }

  // The object shape of stores that send series metadata.
  result.tried_legacy = true;
  result.frames.clear();
  auto legacy = [&]() -> std::optional<ParseFailure> {
    if (auto failure = start()) return failure;
    od::json_type type;
    if (auto err = doc.type().get(type)) return ParseFailure{syntaxError(err)};
    if (type == od::json_type::null) {
      bool is_null = false;
      if (auto err = doc.is_null().get(is_null)) return ParseFailure{syntaxError(err)};
      return checkEnd(doc);
    }
    if (type != od::json_type::object) {
      return ParseFailure{fmt::format("expected an object with series, found {} (as a list of series: {})",
                                      jsonTypeName(type), list_failure->text)};
    }
    od::object obj;
    if (auto err = doc.get_object().get(obj)) return ParseFailure{syntaxError(err)};
    SeriesParser series(ref_id);
    for (auto field : obj) {
      std::string_view key;
      if (auto err = field.unescaped_key().get(key)) return ParseFailure{syntaxError(err)};
      od::value member = field.value();
      od::json_type mt;
      if (auto err = member.type().get(mt)) return ParseFailure{syntaxError(err)};
      if (keyIs(key, "series")) {
        result.frames.clear();
        if (auto failure = series.ParseList(member, result.frames)) return failure;
      } else if (keyIs(key, "version")) {
        if (mt != od::json_type::string && mt != od::json_type::null)
          return ParseFailure{fmt::format("version: expected a string, found {}", jsonTypeName(mt))};
      } else if (keyIs(key, "meta")) {
        if (mt != od::json_type::object && mt != od::json_type::null)
          return ParseFailure{fmt::format("meta: expected an object, found {}", jsonTypeName(mt))};
      }
    }
    if (auto failure = checkEnd(doc)) return failure;
    result.point_error = series.TakePointError();
    return std::nullopt;
  }();
  if (legacy) {
    result.frames.clear();
    result.decode_error = cv::NewError(legacy->text);
  } else if (result.point_error) {
    result.frames.clear();
  }
  return result;
}

}  // namespace

RenderParse ParseRenderBody(const std::string& body, std::string_view ref_id) {
  static thread_local od::parser parser;
  RenderParse result = parseWith(parser, body, ref_id);
  if (parser.capacity() > kKeptParserCapacity) parser = od::parser();
  return result;
}

}  // namespace graphite
