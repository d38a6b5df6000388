// Differential fuzzing of the render answer parser. The one-pass scanner and the general reader
// must give the same result for the same bytes (the same series, values bit for bit, nulls,
// labels and errors, or both refuse), and both must give what a plain simdjson DOM decode of the
// body means as a render answer. The DOM reader cannot read numbers past float64's range, lone
// surrogate escapes or very deep nesting; for those bodies only the two readers are compared. The
// parse while the body arrives, fed in pieces that end at places drawn from the body's hash, must
// give exactly the whole-body parse, error texts included.
#include <bit>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <simdjson.h>
#include <string>
#include <string_view>
#include <vector>

#include "graphite/null_float.h"
#include "graphite/render_parse.h"

namespace {

using cv::data::Time;

struct Series {
  std::string target;
  std::vector<int64_t> seconds;
  std::vector<std::optional<uint64_t>> value_bits;
  cv::data::Labels labels;
  bool operator==(const Series&) const = default;
};

// What a parse gave: refused, a point error (its text), or the series.
struct Outcome {
  bool refused = false;
  std::optional<std::string> point_error;
  std::vector<Series> series;
  bool operator==(const Outcome&) const = default;
};

[[noreturn]] void fail(const char* what, std::string_view body) {
  std::fprintf(stderr, "%s\nbody: %.*s\n", what, static_cast<int>(body.size()), body.data());
  std::abort();
}

Outcome outcomeOf(const graphite::RenderParse& r) {
  Outcome o;
  if (r.decode_error) {
    o.refused = true;
    return o;
  }
  if (r.point_error) {
    o.point_error = r.point_error->Text();
    return o;
  }
  for (const auto& frame : r.frames) {
    Series s;
    s.target = frame->fields[1].config->display_name_from_ds;
    for (Time t : frame->fields[0].Values<Time>().Values())
      s.seconds.push_back(
          std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
    const auto& values = frame->fields[1].NullableValues<double>();
    for (size_t i = 0; i < values.Len(); ++i) {
      const auto v = values.Get(i);
      s.value_bits.push_back(v ? std::optional<uint64_t>(std::bit_cast<uint64_t>(*v))
                               : std::nullopt);
    }
    s.labels = *frame->fields[1].labels;
    o.series.push_back(std::move(s));
  }
  return o;
}

// The meaning of a DOM-decoded body as a render answer, written plainly from the rules of the
// answer's shapes: keys match without regard to ASCII case, a later member replaces an earlier
// one (tags merge unless null), a null leaves a text alone.
namespace dom = simdjson::dom;

bool keyIs(std::string_view key, std::string_view want) {
  if (key.size() != want.size()) return false;
  for (size_t i = 0; i < key.size(); ++i) {
    char a = key[i];
    if (a >= 'A' && a <= 'Z') a += 'a' - 'A';
    if (a != want[i]) return false;
  }
  return true;
}

bool isNumber(dom::element e) {
  return e.is_double() || e.is_int64() || e.is_uint64();
}

double numberOf(dom::element e) {
  if (e.is_int64()) return static_cast<double>(int64_t(e));
  if (e.is_uint64()) return static_cast<double>(uint64_t(e));
  return double(e);
}

// A nullable float; false when the value cannot be one.
bool floatOf(dom::element e, std::optional<double>& out) {
  if (e.is_null()) {
    out.reset();
    return true;
  }
  if (isNumber(e)) {
    out = numberOf(e);
    return true;
  }
  if (!e.is_object()) return false;
  double v = 0;
  for (auto [key, member] : dom::object(e)) {
    if (keyIs(key, "float64")) {
      if (isNumber(member)) {
        v = numberOf(member);
      } else if (!member.is_null()) {
        return false;
      }
    } else if (keyIs(key, "valid") && !member.is_bool() && !member.is_null()) {
      return false;
    }
  }
  out = v;
  return true;
}

struct Reference {
  bool ok = true;
  std::optional<std::string> point_error;
  std::vector<Series> series;
};

constexpr double kMaxUnixSeconds = 9223372036.0;

void seriesList(dom::element list, Reference& ref) {
  if (list.is_null()) return;
  if (!list.is_array()) {
    ref.ok = false;
    return;
  }
  for (dom::element item : dom::array(list)) {
    Series s;
    std::vector<std::pair<std::string, std::optional<std::string>>> tags;
    bool has_tags = false;
    const std::optional<std::string> error_before = ref.point_error;
    if (!item.is_null()) {
      if (!item.is_object()) {
        ref.ok = false;
        return;
      }
      for (auto [key, member] : dom::object(item)) {
        if (keyIs(key, "target")) {
          if (member.is_string()) {
            s.target = std::string(std::string_view(member));
          } else if (!member.is_null()) {
            ref.ok = false;
            return;
          }
        } else if (keyIs(key, "datapoints")) {
          s.seconds.clear();
          s.value_bits.clear();
          ref.point_error = error_before;
          if (member.is_null()) continue;
          if (!member.is_array()) {
            ref.ok = false;
            return;
          }
          for (dom::element point : dom::array(member)) {
            std::optional<double> value, ts;
            if (point.is_array()) {
              size_t k = 0;
              for (dom::element half : dom::array(point)) {
                if (k == 0 && !floatOf(half, value)) {
                  ref.ok = false;
                  return;
                }
                if (k == 1 && !floatOf(half, ts)) {
                  ref.ok = false;
                  return;
                }
                ++k;
              }
            } else if (!point.is_null()) {
              ref.ok = false;
              return;
            }
            if (ref.point_error) continue;
            if (!ts) {
              ref.point_error = "failed to parse data point timestamp";
              continue;
            }
            const double whole = std::trunc(*ts);
            if (!(whole >= -kMaxUnixSeconds && whole <= kMaxUnixSeconds)) {
              ref.point_error = "timestamp out of range";
              continue;
            }
            s.seconds.push_back(static_cast<int64_t>(whole));
            s.value_bits.push_back(value ? std::optional<uint64_t>(std::bit_cast<uint64_t>(*value))
                                         : std::nullopt);
          }
        } else if (keyIs(key, "tags")) {
          if (member.is_null()) {
            tags.clear();
            has_tags = false;
            continue;
          }
          if (!member.is_object()) {
            ref.ok = false;
            return;
          }
          has_tags = true;
          for (auto [tag, v] : dom::object(member)) {
            std::optional<std::string> text;
            if (v.is_string()) {
              text = std::string(std::string_view(v));
            } else if (isNumber(v) && std::isfinite(numberOf(v))) {
              text = graphite::FormatPlainFloat(numberOf(v));
            }
            tags.emplace_back(std::string(tag), text);
          }
        }
      }
    }
    if (has_tags) {
      for (const auto& [key, text] : tags) {
        if (key == "name") {
          s.labels[key] = s.target.substr(0, s.target.find(';'));
        } else if (text) {
          s.labels[key] = *text;
        } else {
          s.labels.erase(key);
        }
      }
    }
    ref.series.push_back(std::move(s));
  }
}

Reference referenceOf(dom::element root) {
  Reference ref;
  if (root.is_null()) return ref;
  if (root.is_array()) {
    seriesList(root, ref);
    if (ref.ok) return ref;
  }
  ref = Reference{};
  if (!root.is_object()) {
    ref.ok = false;
    return ref;
  }
  for (auto [key, member] : dom::object(root)) {
    if (keyIs(key, "series")) {
      ref = Reference{};
      seriesList(member, ref);
      if (!ref.ok) return ref;
    } else if (keyIs(key, "version") && !member.is_string() && !member.is_null()) {
      ref.ok = false;
      return ref;
    } else if (keyIs(key, "meta") && !member.is_object() && !member.is_null()) {
      ref.ok = false;
      return ref;
    }
  }
  return ref;
}

// The DOM reader reads -0 as the integer 0 and so loses its sign; against it, zeros of either
// sign are one value, in points and in the labels of number tags.
std::vector<Series> signlessZeros(std::vector<Series> series) {
  for (Series& s : series) {
    for (auto& bits : s.value_bits)
      if (bits && *bits == std::bit_cast<uint64_t>(-0.0)) bits = 0;
    for (auto& [key, text] : s.labels)
      if (text == "-0") text = "0";
  }
  return series;
}

void compareWithDom(const std::string& body, const Outcome& got) {
  static dom::parser parser;
  dom::element root;
  const simdjson::error_code err = parser.parse(body.data(), body.size(), false).get(root);
  switch (err) {
    case simdjson::SUCCESS:
      break;
    case simdjson::NUMBER_ERROR:
    case simdjson::STRING_ERROR:
    case simdjson::DEPTH_ERROR:
      return;  // what the DOM reader cannot read
    default:
      if (!got.refused) fail("the DOM reader refuses a body that the parser accepts", body);
      return;
  }
  const Reference ref = referenceOf(root);
  if (!ref.ok) {
    if (!got.refused) fail("the parser accepts a body that is no render answer", body);
    return;
  }
  if (got.refused) fail("the parser refuses a render answer", body);
  if (ref.point_error.has_value() != got.point_error.has_value())
    fail("point errors differ from the DOM's", body);
  if (!ref.point_error && signlessZeros(ref.series) != signlessZeros(got.series))
    fail("series differ from the DOM's", body);
}

// A parse in full: the outcome and the texts and flags around it.
struct Exact {
  Outcome outcome;
  bool tried_legacy = false;
  std::optional<std::string> decode_error;
  std::vector<std::string> ref_ids;
  bool operator==(const Exact&) const = default;
};

Exact exactOf(const graphite::RenderParse& r) {
  Exact e{outcomeOf(r), r.tried_legacy, std::nullopt, {}};
  if (r.decode_error) e.decode_error = r.decode_error->Text();
  for (const auto& frame : r.frames) e.ref_ids.push_back(frame->ref_id);
  return e;
}

// The body as a read leaves it: a growing prefix in one buffer, the rest of the bytes behind its
// terminator, fed after each piece.
graphite::RenderParse streamed(const std::string& body) {
  uint64_t state = 1469598103934665603u;  // FNV-1a of the body seeds the cuts
  for (unsigned char c : body) state = (state ^ c) * 1099511628211u;
  auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  std::string buffer;
  buffer.reserve(body.size() + simdjson::SIMDJSON_PADDING);
  buffer.resize_and_overwrite(body.size(), [&](char* data, size_t n) {
    if (n > 0) std::memcpy(data, body.data(), n);
    return n;
  });
  buffer.resize(0);
  graphite::RenderBodyStream stream("B");
  while (buffer.size() < body.size()) {
    const size_t had = buffer.size();
    // Mostly short pieces, now and then one that takes a long stretch.
    const size_t left = body.size() - had;
    const uint64_t r = next();
    const size_t piece = 1 + (r % 4 == 0 ? r / 4 % left : r / 4 % std::min<size_t>(left, 16));
    buffer.resize_and_overwrite(had + piece, [&](char* data, size_t n) {
      std::memcpy(data + had, body.data() + had, n - had);
      return n;
    });
    stream.Feed(buffer);
  }
  return stream.Finish(buffer);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string body(reinterpret_cast<const char*>(data), size);
  body.reserve(size + simdjson::SIMDJSON_PADDING);
  if (!(exactOf(streamed(body)) == exactOf(graphite::ParseRenderBody(body, "B"))))
    fail("the parse while the body arrives and the whole-body parse disagree", body);
  const Outcome fast = outcomeOf(graphite::ParseRenderBody(body, "A"));
  const Outcome general = outcomeOf(graphite::ParseRenderBodyGeneral(body, "A"));
  if (!(fast == general)) fail("the scanner and the general reader disagree", body);
  compareWithDom(body, fast);
  return 0;
}
