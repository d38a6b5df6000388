/*
 * Turns one JSON frame into terminal text, as a padded table or as a block chart. Both printers
 * first have readJson copy the text into a Json tree, built by readValue calling itself through
 * readMembers and readItems, and from then on work on the tree alone. The tree keeps each number
 * both as a double, for the chart's arithmetic, and as written, for exact cells and for times.
 * Nothing is kept between calls, and the pointers the printers hold point into their own local
 * tree.
 */
#include "frame_print.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <simdjson.h>
#include <utility>
#include <variant>
#include <vector>

#include "core/json_number.h"

namespace cvhost {
namespace {

namespace od = simdjson::ondemand;

// ---- the frame as a tree ----

struct Json;
using JsonArray = std::vector<Json>;
// Members in their order, duplicates kept. Keys and values side by side rather than as pairs: a
// variant of a vector of pairs holding the type being defined is refused by clang.
struct JsonObject {
  // keys[i] names values[i], so the two vectors must grow together; Get indexes one by a position
  // found in the other.
  std::vector<std::string> keys;
  JsonArray values;
};
struct Json {
  std::variant<std::nullptr_t, bool, double, std::string, JsonArray, JsonObject> v;
  // Empty unless v holds a double.
  std::string raw_number;  // numbers as written, so they print exactly

  // Returns null for a missing key and also when this is not an object, so lookups can be chained
  // with one check per step. Of duplicate keys the first wins: "a" in {"a":1,"a":2} gives 1. The
  // pointer is good only while the tree lives unchanged.
  const Json* Get(std::string_view key) const {
    if (const auto* o = std::get_if<JsonObject>(&v)) {
      for (size_t i = 0; i < o->keys.size(); ++i) {
        if (o->keys[i] == key) return &o->values[i];
      }
    }
    return nullptr;
  }
  // A JSON null and the string "null" give the same text, so callers that must tell them apart
  // have to look at v.
  std::string Text() const {
    if (std::holds_alternative<std::nullptr_t>(v)) return "null";
    if (const bool* b = std::get_if<bool>(&v)) return *b ? "true" : "false";
    if (std::holds_alternative<double>(v)) return raw_number;
    if (const auto* s = std::get_if<std::string>(&v)) return *s;
    return "(nested)";
  }
};

// Deeper than any frame; the bound keeps a hostile nesting from exhausting the stack.
constexpr int kMaxDepth = 64;

bool readValue(od::value value, int depth, Json& out);

// The parser reads forwards once, so each member is taken key first and read to its end before the
// next. The key is copied because its view points into the parser's buffer.
bool readMembers(od::object object, int depth, JsonObject& out) {
  for (auto field : object) {
    std::string_view key;
    od::value member;
    if (field.unescaped_key().get(key) != simdjson::SUCCESS ||
        field.value().get(member) != simdjson::SUCCESS) {
      return false;
    }
    out.keys.emplace_back(key);
    // The new element starts as null and is filled in place. The reference stays valid because the
    // recursion only appends to containers further down.
    if (!readValue(member, depth, out.values.emplace_back())) return false;
  }
  return true;
}

bool readItems(od::array array, int depth, JsonArray& out) {
  for (auto element : array) {
    od::value item;
    // A syntax error met while stepping through the array arrives as the element's own error, so
    // this check catches it too.
    if (element.get(item) != simdjson::SUCCESS || !readValue(item, depth, out.emplace_back())) {
      return false;
    }
  }
  return true;
}

// The root has depth 0 and each container adds one for its contents: a value at depth 64 is still
// read, one at 65 fails the whole frame. On false, out may be partly filled and must be dropped.
bool readValue(od::value value, int depth, Json& out) {
  if (depth > kMaxDepth) return false;
  od::json_type type;
  if (value.type().get(type) != simdjson::SUCCESS) return false;
  od::object object;
  od::array array;
  switch (type) {
    case od::json_type::object:
      return value.get_object().get(object) == simdjson::SUCCESS &&
             readMembers(object, depth + 1, out.v.emplace<JsonObject>());
    case od::json_type::array:
      return value.get_array().get(array) == simdjson::SUCCESS &&
             readItems(array, depth + 1, out.v.emplace<JsonArray>());
    case od::json_type::string: {
      std::string_view text;
      if (value.get_string().get(text) != simdjson::SUCCESS) return false;
      // Copied because the view belongs to the parser, which is gone once readJson returns.
      out.v = std::string(text);
      return true;
    }
    case od::json_type::number: {
      // The token as written (simdjson's own number reader misreads some), checked by the
      // project's reader; the token runs on over the white space after it.
      std::string_view token = value.raw_json_token();
      while (!token.empty() && (token.back() == ' ' || token.back() == '\t' ||
                                token.back() == '\n' || token.back() == '\r')) {
        token.remove_suffix(1);
      }
      double number = 0;
      // A token the reader refuses fails the whole frame, not just this value.
      if (!cv::json::ReadNumber(token, number)) return false;
      out.v = number;
      out.raw_number = std::string(token);
      return true;
    }
    case od::json_type::boolean: {
      bool b = false;
      if (value.get_bool().get(b) != simdjson::SUCCESS) return false;
      out.v = b;
      return true;
    }
    case od::json_type::null: {
      bool is_null = false;
      // The type is judged by the token's first character, so a misspelt null gets this far and is
      // turned down here.
      if (value.is_null().get(is_null) != simdjson::SUCCESS || !is_null) return false;
      out.v = nullptr;
      return true;
    }
  }
  return false;
}

// The whole text as one JSON object or array; nullopt for anything else, including a scalar
// (no frame) and text after the value.
std::optional<Json> readJson(std::string_view text) {
  // simdjson reads past the end of its input, so it needs this padded copy, which must outlive the
  // document.
  const simdjson::padded_string padded(text);
  od::parser parser;
  od::document doc;
  od::value root;
  // get_value refuses a document that is a bare scalar, which is how those are kept out.
  if (parser.iterate(padded).get(doc) != simdjson::SUCCESS ||
      doc.get_value().get(root) != simdjson::SUCCESS) {
    return std::nullopt;
  }
  Json out;
  if (!readValue(root, 0, out)) return std::nullopt;
  // In bounds still: something follows the value.
  if (const char* rest = nullptr; doc.current_location().get(rest) == simdjson::SUCCESS) {
    return std::nullopt;
  }
  return out;
}

// Epoch milliseconds as ISO 8601 in UTC ("2026-12-20T11:04:32Z", milliseconds only when there
// are some); the number as written when it is not a whole number of milliseconds in range.
std::string IsoTimeUtc(const std::string& millis_text) {
  int64_t ms = 0;
  auto [p, ec] = std::from_chars(millis_text.data(), millis_text.data() + millis_text.size(), ms);
  // Years 0 to 9999, so the text keeps its fixed form.
  constexpr int64_t kMin = -62167219200000, kMax = 253402300799999;
  // The number must be used up to its last character: "1.5" stops at the point and comes back as
  // written.
  if (ec != std::errc() || p != millis_text.data() + millis_text.size() || ms < kMin || ms > kMax)
    return millis_text;
  int64_t secs = ms / 1000, rest = ms % 1000;
  // Division rounds towards zero, so times before 1970 need a borrow: -1 ms gives 0 s and -1 ms,
  // turned into -1 s and 999 ms, or 1969-12-31T23:59:59.999Z.
  if (rest < 0) rest += 1000, secs -= 1;
  const std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[40];
  const size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf, n);
  if (rest != 0) {
    char frac[8];
    std::snprintf(frac, sizeof frac, ".%03d", static_cast<int>(rest));
    out += frac;
  }
  return out + "Z";
}

// The frame's name; for a frame without one, the name of the series it holds: the display name
// the data source gave its value field, else that field's "name" label, else the field's name.
std::string FrameTitle(const Json& schema) {
  // Text gives "null" for a JSON null, so that name is treated as absent, like an empty one.
  if (const Json* name = schema.Get("name");
      name != nullptr && !name->Text().empty() && name->Text() != "null") {
    return name->Text();
  }
  const Json* fields = schema.Get("fields");
  const auto* list = fields ? std::get_if<JsonArray>(&fields->v) : nullptr;
  if (list == nullptr) return "";
  // The first field that is not a time and has any of the three names decides; later fields are
  // not looked at.
  for (const Json& f : *list) {
    const Json* type = f.Get("type");
    if (type != nullptr && type->Text() == "time") continue;
    const Json* config = f.Get("config");
    if (const Json* display = config ? config->Get("displayNameFromDS") : nullptr) {
      return display->Text();
    }
    const Json* labels = f.Get("labels");
    if (const Json* label = labels ? labels->Get("name") : nullptr) return label->Text();
    if (const Json* name = f.Get("name")) return name->Text();
  }
  return "";
}

}  // namespace

void PrintFrameTable(std::ostream& os, std::string_view frame_json, size_t max_rows) {
  std::optional<Json> frame = readJson(frame_json);
  const Json* schema = frame ? frame->Get("schema") : nullptr;
  const Json* fields = schema ? schema->Get("fields") : nullptr;
  const Json* data = frame ? frame->Get("data") : nullptr;
  const Json* values = data ? data->Get("values") : nullptr;
  const auto* field_list = fields ? std::get_if<JsonArray>(&fields->v) : nullptr;
  const auto* columns = values ? std::get_if<JsonArray>(&values->v) : nullptr;
  // A missing or wrongly typed step leaves a null that is passed down the chain, so this one check
  // covers them all. Past it, schema is known to be set as well.
  if (field_list == nullptr || columns == nullptr) {
    os << frame_json << "\n";
    return;
  }
  os << "frame " << FrameTitle(*schema) << "\n";
  // Row 0 is the heading, and is_time runs parallel to its cells. With labels a heading reads
  // like: value {host=a, name=b} (number).
  std::vector<std::vector<std::string>> cells(1);
  std::vector<bool> is_time;
  for (const Json& f : *field_list) {
    const Json* n = f.Get("name");
    const Json* t = f.Get("type");
    const Json* labels = f.Get("labels");
    std::string head = n ? n->Text() : "";
    if (labels != nullptr) {
      if (const auto* lo = std::get_if<JsonObject>(&labels->v)) {
        std::string l;
        for (size_t i = 0; i < lo->keys.size(); ++i) {
          l += (l.empty() ? "" : ", ") + lo->keys[i] + "=" + lo->values[i].Text();
        }
        if (!l.empty()) head += " {" + l + "}";
      }
    }
    if (t != nullptr) head += " (" + t->Text() + ")";
    cells[0].push_back(head);
    is_time.push_back(t != nullptr && t->Text() == "time");
  }
  size_t rows = 0;
  for (const Json& col : *columns) {
    // The longest column sets the row count; shorter ones are filled up with empty cells below.
    if (const auto* a = std::get_if<JsonArray>(&col.v)) rows = std::max(rows, a->size());
  }
  for (size_t r = 0; r < std::min(rows, max_rows); ++r) {
    std::vector<std::string> row;
    for (size_t c = 0; c < columns->size(); ++c) {
      const auto* a = std::get_if<JsonArray>(&(*columns)[c].v);
      if (a == nullptr || r >= a->size()) {
        row.emplace_back();
      } else if (c < is_time.size() && is_time[c] && std::holds_alternative<double>((*a)[r].v)) {
        // Works from the digits as written, not the double. A null in a time column does not come
        // here and prints as "null".
        row.push_back(IsoTimeUtc((*a)[r].raw_number));
      } else {
        row.push_back((*a)[r].Text());
      }
    }
    cells.push_back(std::move(row));
  }
  // Sized by the heading, so cells of columns without a field are dropped, here and when printing.
  std::vector<size_t> width(cells[0].size(), 0);
  for (const auto& row : cells) {
    for (size_t c = 0; c < row.size() && c < width.size(); ++c) {
      width[c] = std::max(width[c], row[c].size());
    }
  }
  for (const auto& row : cells) {
    for (size_t c = 0; c < row.size() && c < width.size(); ++c) {
      // The padding cannot go below zero because width[c] is the maximum over these same cells;
      // both loops must keep the same bounds.
      os << (c ? " | " : "") << row[c] << std::string(width[c] - row[c].size(), ' ');
    }
    os << "\n";
  }
  if (rows > max_rows) os << "... " << rows - max_rows << " more rows\n";
}

void PrintFrameChart(std::ostream& os, std::string_view frame_json, int height, size_t width) {
  std::optional<Json> frame = readJson(frame_json);
  const Json* data = frame ? frame->Get("data") : nullptr;
  const Json* values = data ? data->Get("values") : nullptr;
  const auto* columns = values ? std::get_if<JsonArray>(&values->v) : nullptr;
  if (columns == nullptr || columns->size() < 2 || height < 1 || width < 1) return;
  const auto* times = std::get_if<JsonArray>(&columns->front().v);
  const auto* points = std::get_if<JsonArray>(&columns->back().v);
  if (times == nullptr || points == nullptr || points->empty()) return;

  // No more columns than points, so each column covers at least one point.
  const size_t cols = std::min(width, points->size());
  std::vector<std::optional<double>> mean(cols);
  for (size_t c = 0; c < cols; ++c) {
    double sum = 0;
    size_t n = 0;
    // One column's end is the next one's start, so each point counts once. Ten points over four
    // columns split at 0, 2, 5, 7 and 10.
    for (size_t i = c * points->size() / cols; i < (c + 1) * points->size() / cols; ++i) {
      const double* number = std::get_if<double>(&(*points)[i].v);
      if (number == nullptr || !std::isfinite(*number)) continue;
      const double v = *number;
      sum += v;
      ++n;
    }
    if (n > 0) mean[c] = sum / static_cast<double>(n);
  }
  // Starting the wrong way round leaves lo above hi exactly when no column has a mean, which the
  // check below relies on.
  double lo = INFINITY, hi = -INFINITY;
  for (const auto& m : mean) {
    if (m) lo = std::min(lo, *m), hi = std::max(hi, *m);
  }
  if (lo > hi) {
    os << "(no values to draw)\n";
    return;
  }
  // Eighths of a row, so a column's top shows the partial blocks.
  static const char* const kBlocks[] = {" ",      "\u2581", "\u2582", "\u2583", "\u2584",
                                        "\u2585", "\u2586", "\u2587", "\u2588"};
  const int steps = height * 8;
  // -1 marks a gap and comes out blank in every row, while drawn columns start at 1.
  std::vector<int> level(cols, -1);
  for (size_t c = 0; c < cols; ++c) {
    if (!mean[c]) continue;
    const double scaled = hi > lo ? (*mean[c] - lo) / (hi - lo) * (steps - 1) : 0;
    // Levels run from 1 to steps, so the lowest mean still shows. With height 4 and means from 0
    // to 10, a mean of 5 scales to 15.5, rounds to 16 and gets level 17. A flat series would
    // divide by zero and is drawn at half height instead.
    level[c] = hi > lo ? 1 + static_cast<int>(std::lround(scaled)) : steps / 2;
  }
  auto label = [](double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%10.6g", v);
    return std::string(buf);
  };
  for (int row = height - 1; row >= 0; --row) {
    os << (row == height - 1 ? label(hi)
           : row == 0        ? label(lo)
                             : std::string(10, ' '))
       << " \u2502";
    for (size_t c = 0; c < cols; ++c) {
      // The part of the level that falls in this row, in eighths: level 17 fills rows 0 and 1 and
      // shows one eighth in row 2.
      const int fill = std::clamp(level[c] - row * 8, 0, 8);
      os << kBlocks[fill];
    }
    os << "\n";
  }
  auto clock = [](const Json& t) {
    const std::time_t secs =
        static_cast<std::time_t>(std::strtoll(t.raw_number.c_str(), nullptr, 10) / 1000);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
    return std::string(buf);
  };
  if (!times->empty()) {
    const std::string first = clock(times->front()), last = clock(times->back());
    // Each clock text takes 8 characters, so 60 columns leave a gap of 44. At 16 columns or fewer
    // the gap is 1, which also keeps the unsigned subtraction from wrapping.
    const size_t gap = cols > first.size() + last.size() ? cols - first.size() - last.size() : 1;
    // Ten blanks for the label and one for the space after it put the corner under the axis line.
    os << std::string(11, ' ') << "\u2514" << first << std::string(gap, ' ') << last << " UTC\n";
  }
}

}  // namespace cvhost
