/*
 * Evaluates Graphite-style render targets over demo series and writes the answer as JSON. Parser
 * turns the target text into a tree of Arg and Call nodes, and eval and evalCall walk it
 * recursively, fetching series at the leaves and applying functions on the way out. Errors travel
 * up as RenderError values, and the first one ends the evaluation. Consolidate and
 * AppendRenderJson work on the finished series, thinning the points and printing them. The tag
 * lookups at the end share their matching with seriesByTag.
 */
#include "expr.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <memory>
#include <set>
#include <variant>

#include <fmt/format.h>
#include <re2/re2.h>

namespace demo {
namespace {

// Declared ahead because Arg and Call contain each other; the unique_ptr in Arg is allowed to
// point to a type that is still incomplete. It also makes Arg move-only.
struct Call;
// A type of its own, so that the variant tells a quoted string from a bare path; alias and
// seriesByTag accept just the quoted form.
struct Quoted {
  std::string text;
};
using Arg = std::variant<std::string /*path*/, double, std::unique_ptr<Call>, Quoted>;
struct Call {
  std::string name;
  std::vector<Arg> args;
  std::string source;  // the call as written, for aggregate names
};

// The result converts to any std::expected that has RenderError as its error type, so parsing and
// evaluation can both return it directly.
std::unexpected<RenderError> fail(std::string message, int status = 400) {
  return std::unexpected(RenderError{status, std::move(message)});
}

class Parser {
 public:
  explicit Parser(std::string_view in) : in_(in) {}

  // The whole input must be used up: in "a.b)" the argument ends at the parenthesis, and the rest
  // is reported as unexpected text at 3.
  std::expected<Arg, RenderError> ParseAll() {
    auto arg = parseArg();
    if (!arg) return arg;
    skipSpace();
    if (pos_ != in_.size())
      return fail(fmt::format("unexpected text at {}: {}", pos_, in_.substr(pos_)));
    return arg;
  }

 private:
  void skipSpace() {
    while (pos_ < in_.size() && (in_[pos_] == ' ' || in_[pos_] == '\t')) ++pos_;
  }

  // Parses one argument at pos_ and leaves pos_ just behind it, calling itself for the arguments
  // of a function. A word becomes a call when "(" follows, a number when all of it parses as one,
  // and a path otherwise.
  std::expected<Arg, RenderError> parseArg() {
    skipSpace();
    if (pos_ >= in_.size()) return fail("unexpected end of target");
    const size_t begin = pos_;
    const char c = in_[pos_];
    if (c == '\'' || c == '"') {
      // The string ends at the next quote of the same kind. There are no escapes, but the other
      // kind of quote may appear inside.
      size_t close = in_.find(c, pos_ + 1);
      if (close == std::string_view::npos) return fail("unterminated string in target");
      pos_ = close + 1;
      return Quoted{std::string(in_.substr(begin + 1, close - begin - 1))};
    }
    // A path: anything up to a comma, parenthesis or blank outside braces.
    int braces = 0;
    while (pos_ < in_.size()) {
      const char d = in_[pos_];
      // Inside braces a comma belongs to the path, so "a.{b,c}.d" is one argument and not two.
      if (d == '{') ++braces;
      if (d == '}' && braces > 0) --braces;
      if (braces == 0 && (d == ',' || d == '(' || d == ')' || d == ' ')) break;
      ++pos_;
    }
    std::string word(in_.substr(begin, pos_ - begin));
    // An empty word means that a delimiter stands where an argument should be, as in "f(,a)" or
    // "f(a,)".
    if (word.empty()) return fail(fmt::format("unexpected character at {}", pos_));
    skipSpace();
    if (pos_ < in_.size() && in_[pos_] == '(') {
      ++pos_;
      auto call = std::make_unique<Call>();
      call->name = word;
      skipSpace();
      // Empty parentheses are handled before the loop, because parseArg would reject ")" as an
      // argument.
      if (pos_ < in_.size() && in_[pos_] == ')') {
        ++pos_;
      } else {
        while (true) {
          auto arg = parseArg();
          if (!arg) return arg;
          call->args.push_back(std::move(*arg));
          skipSpace();
          if (pos_ < in_.size() && in_[pos_] == ',') {
            ++pos_;
            continue;
          }
          if (pos_ < in_.size() && in_[pos_] == ')') {
            ++pos_;
            break;
          }
          return fail("expected , or ) in target");
        }
      }
      call->source = std::string(in_.substr(begin, pos_ - begin));
      return Arg(std::move(call));
    }
    // Only a word that is numeric to its last character counts as a number: "10" does, while
    // "10.cpu" stays a path.
    double number = 0;
    auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), number);
    if (ec == std::errc() && end == word.data() + word.size()) return number;
    return word;
  }

  std::string_view in_;
  size_t pos_ = 0;
};

std::string formatNumber(double v) {
  // Whole numbers print without a fraction or exponent, so 2.0 gives "2" and 0.5 gives "0.5". The
  // 1e15 bound keeps the cast to int64_t in range and rules out infinity.
  if (v == std::floor(v) && std::fabs(v) < 1e15) return fmt::format("{}", static_cast<int64_t>(v));
  return fmt::format("{}", v);
}

struct BenchShape {
  int64_t series = 0;
  int64_t points = 0;
};

// Recognises paths such as "bench.series.100.points.60". The digit limits keep the product of both
// numbers below 1e16, so the size check in fetchPath cannot overflow.
std::optional<BenchShape> benchShape(std::string_view path) {
  static const re2::RE2 re(R"(bench\.series\.(\d{1,7})\.points\.(\d{1,9}))");
  BenchShape shape;
  if (!re2::RE2::FullMatch(re2::StringPiece(path.data(), path.size()), re, &shape.series,
                           &shape.points))
    return std::nullopt;
  return shape;
}

// The metric tree keeps a year at one-minute steps, so a render never holds more than that.
std::optional<RenderError> checkRange(int64_t from, int64_t until) {
  // The limit is 366 * 1440 = 527040 steps, with exactly that many still allowed. A reversed range
  // passes this check.
  if (until >= from && (until - from) / kStep > 366 * 1440)
    return RenderError{400, "time range longer than the retention of the demo series (one year)"};
  return std::nullopt;
}

std::expected<std::vector<Series>, RenderError> fetchPath(const std::string& path, int64_t from,
                                                          int64_t until) {
  std::vector<Series> out;
  if (auto shape = benchShape(path)) {
    if (shape->series * shape->points > kMaxBenchPoints)
      return fail(fmt::format("bench answers hold at most {} points", kMaxBenchPoints));
    // Rounds until down to a multiple of the step; the second modulo keeps this correct for
    // negative times. With a step of 60, 125 becomes 120 and -5 becomes -60. The start is counted
    // back from there, so `from` plays no part in bench answers.
    const int64_t last = until - ((until % kBenchStep) + kBenchStep) % kBenchStep;
    const int64_t first = last - (shape->points - 1) * kBenchStep;
    for (int64_t k = 0; k < shape->series; ++k) {
      std::string name = fmt::format("bench.s{}", k);
      std::map<std::string, std::string> tags{{"name", name}};
      // The name tag is fixed before the name is extended. Series 5 is called
      // "bench.s5;dc=us;host=h5", while its name tag stays "bench.s5".
      if (k % 5 == 0) {
        tags["dc"] = k % 2 ? "us" : "eu";
        tags["host"] = fmt::format("h{}", k % 10);
        name = fmt::format("{};dc={};host={}", name, tags["dc"], tags["host"]);
      }
      Series s = Generate(name, std::move(tags), first, last, kBenchStep);
      s.path_expression = path;
      out.push_back(std::move(s));
    }
    return out;
  }
  if (auto err = checkRange(from, until)) return std::unexpected(*err);
  // A pattern that matches no leaf gives an empty list, not an error.
  for (const std::string& leaf : PlainPaths()) {
    if (!GlobMatchPath(path, leaf)) continue;
    Series s = Fetch(leaf, {{"name", leaf}}, from, until, kStep);
    s.path_expression = path;
    out.push_back(std::move(s));
  }
  return out;
}

bool tagMatches(const std::map<std::string, std::string>& tags, std::string_view expr) {
  // The longer operators must come first among the alternatives: with "!=" ahead of "!=~",
  // "dc!=~x" would split into "!=" and the value "~x".
  static const re2::RE2 op_re(R"(([^!=~]+)(!=~|=~|!=|=)(.*))");
  std::string key, op, want;
  if (!re2::RE2::FullMatch(re2::StringPiece(expr.data(), expr.size()), op_re, &key, &op, &want))
    return false;
  auto it = tags.find(key);
  const std::string have = it == tags.end() ? "" : it->second;
  if (op == "=") return have == want;
  if (op == "!=") return have != want;
  // The pattern comes from the request: RE2 keeps matching linear, and a pattern that does not
  // compile matches nothing.
  const re2::RE2 want_re("^(?:" + want + ")", re2::RE2::Quiet);
  if (!want_re.ok()) return false;
  // The pattern is anchored at the start only, so "dc=~e" accepts "eu". The group around it makes
  // the anchor cover every alternative of a pattern like "eu|us".
  const bool hit = re2::RE2::PartialMatch(have, want_re);
  return op == "=~" ? hit : !hit;
}

// A series must satisfy all expressions. An empty list therefore selects every tagged series,
// which TagNames and TagValues pass through; seriesByTag rejects it beforehand.
std::vector<std::string> taggedMatching(const std::vector<std::string>& exprs) {
  std::vector<std::string> out;
  for (const std::string& tagged : TaggedSeries()) {
    const auto tags = ParseTaggedName(tagged);
    bool all = true;
    for (const auto& e : exprs) {
      all = all && tagMatches(tags, e);
    }
    if (all) out.push_back(tagged);
  }
  return out;
}

std::expected<std::vector<Series>, RenderError> eval(const Arg& arg, int64_t from, int64_t until);

// Evaluates up to `count` arguments from `first` on and joins their series into one flat list in
// argument order. The first failing argument ends it with that error.
std::expected<std::vector<Series>, RenderError> evalSeriesArgs(const Call& call, size_t first,
                                                               size_t count, int64_t from,
                                                               int64_t until) {
  std::vector<Series> out;
  for (size_t i = first; i < first + count && i < call.args.size(); ++i) {
    auto part = eval(call.args[i], from, until);
    if (!part) return part;
    for (auto& s : *part) out.push_back(std::move(s));
  }
  return out;
}

std::expected<std::vector<Series>, RenderError> evalCall(const Call& call, int64_t from,
                                                         int64_t until) {
  const auto& args = call.args;
  if (call.name == "alias") {
    if (args.size() != 2 || !std::holds_alternative<Quoted>(args[1]))
      return fail("alias(seriesList, newName): wrong arguments");
    auto list = eval(args[0], from, until);
    if (!list) return list;
    // Every series in the list gets the same name. The path expression is left alone, so a
    // sumSeries around the alias is still named after the original path.
    for (auto& s : *list) s.name = std::get<Quoted>(args[1]).text;
    return list;
  }
  if (call.name == "sumSeries") {
    auto list = evalSeriesArgs(call, 0, args.size(), from, until);
    if (!list) return list;
    if (list->empty()) return list;
    // The set drops repeats while `joined` keeps the order of first appearance: if "a.*" gives
    // three series and "b.c" one, the name is "sumSeries(a.*,b.c)".
    std::set<std::string> exprs;
    std::string joined;
    for (const auto& s : *list)
      if (exprs.insert(s.path_expression).second)
        joined += (joined.empty() ? "" : ",") + s.path_expression;
    // The copy supplies the start, end and step of the result; its name, tags and values are
    // replaced below.
    Series sum = (*list)[0];
    sum.name = fmt::format("sumSeries({})", joined);
    sum.path_expression = sum.name;
    sum.tags = {{"name", sum.name}, {"aggregatedBy", "sum"}};
    size_t len = 0;
    for (const auto& s : *list) len = std::max(len, s.values.size());
    sum.values.assign(len, std::nullopt);
    // Missing values are skipped, not counted as zero: [1, null] and [2, null] give [3, null]. A
    // point stays null only when no series has a value at that index.
    for (size_t i = 0; i < len; ++i) {
      for (const auto& s : *list) {
        if (i < s.values.size() && s.values[i])
          sum.values[i] = sum.values[i].value_or(0) + *s.values[i];
      }
    }
    return std::vector<Series>{std::move(sum)};
  }
  if (call.name == "scale") {
    if (args.size() != 2 || !std::holds_alternative<double>(args[1]))
      return fail("scale(seriesList, factor): wrong arguments");
    const double factor = std::get<double>(args[1]);
    auto list = eval(args[0], from, until);
    if (!list) return list;
    for (auto& s : *list) {
      s.name = fmt::format("scale({},{})", s.name, formatNumber(factor));
      for (auto& v : s.values)
        if (v) *v *= factor;
    }
    return list;
  }
  if (call.name == "constantLine") {
    if (args.size() != 1 || !std::holds_alternative<double>(args[0]))
      return fail("constantLine(value): wrong arguments");
    const double v = std::get<double>(args[0]);
    Series s;
    s.name = formatNumber(v);
    s.path_expression = call.source;
    s.tags = {{"name", s.name}};
    s.start = from;
    s.end = until;
    // Three points span the range: 0 to 600 gives a step of 300 and points at 0, 300 and 600. The
    // minimum of 1 avoids a zero step, by which Consolidate would divide.
    s.step = std::max<int64_t>(1, (until - from) / 2);
    s.values = {v, v, v};
    return std::vector<Series>{std::move(s)};
  }
  if (call.name == "seriesByTag") {
    std::vector<std::string> exprs;
    for (const auto& a : args) {
      if (!std::holds_alternative<Quoted>(a)) return fail("seriesByTag takes quoted expressions");
      exprs.push_back(std::get<Quoted>(a).text);
    }
    if (exprs.empty()) return fail("seriesByTag needs at least one expression");
    if (auto err = checkRange(from, until)) return std::unexpected(*err);
    std::vector<Series> out;
    for (const std::string& tagged : taggedMatching(exprs)) {
      Series s = Fetch(tagged, ParseTaggedName(tagged), from, until, kStep);
      // All matches share the call text as their path expression, so a surrounding sumSeries lists
      // the query once.
      s.path_expression = call.source;
      out.push_back(std::move(s));
    }
    return out;
  }
  if (call.name == "limit") {
    if (args.empty() || args.size() > 2 ||
        (args.size() == 2 && !std::holds_alternative<double>(args[1])))
      return fail("limit(seriesList, n): wrong arguments");
    auto list = eval(args[0], from, until);
    if (!list) return list;
    const double n = args.size() == 2 ? std::get<double>(args[1]) : INFINITY;
    // The comparison is done in double, so an infinite or huge n is never cast. A fraction is cut
    // off, 2.7 keeping two series, and a negative n leaves the list whole.
    if (n >= 0 && n < static_cast<double>(list->size())) list->resize(static_cast<size_t>(n));
    return list;
  }
  return fail(fmt::format("Unknown function: {}", call.name));
}

std::expected<std::vector<Series>, RenderError> eval(const Arg& arg, int64_t from, int64_t until) {
  if (const auto* path = std::get_if<std::string>(&arg)) return fetchPath(*path, from, until);
  if (const auto* call = std::get_if<std::unique_ptr<Call>>(&arg))
    return evalCall(**call, from, until);
  // Numbers and quoted strings are valid only as arguments that a function reads itself, never
  // where series are expected.
  return fail("a target must be a path or a function call");
}

// Units match by prefix, so "h", "hour" and "hours" are the same, while a bare "m" means minutes.
// Months count as 30 days and years as 365. Zero means an unknown or absent unit, which ParseTime
// rejects.
int64_t unitSeconds(std::string_view unit) {
  auto starts = [&](std::string_view p) {
    return unit.substr(0, p.size()) == p;
  };
  if (starts("s")) return 1;
  if (starts("mon")) return 30 * 86400;
  if (starts("min") || unit == "m") return 60;
  if (starts("h")) return 3600;
  if (starts("d")) return 86400;
  if (starts("w")) return 7 * 86400;
  if (starts("y")) return 365 * 86400;
  return 0;
}

}  // namespace

// Accepts empty text or "now", an absolute epoch, or a signed offset with or without "now" in
// front. With now at 10000, "-1h" gives 10000 - 3600 = 6400.
std::expected<int64_t, std::string> ParseTime(std::string_view text, int64_t now) {
  if (text.empty() || text == "now") return now;
  int64_t epoch = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), epoch);
  // The number must fill the whole text. "-60" is therefore an epoch, while "-1h" stops at the "h"
  // and goes on to be read as an offset.
  if (ec == std::errc() && end == text.data() + text.size()) return epoch;
  std::string_view rest = text;
  if (rest.substr(0, 3) == "now") rest.remove_prefix(3);
  if (rest.empty() || (rest[0] != '-' && rest[0] != '+'))
    return std::unexpected(fmt::format("invalid time {}", text));
  const int sign = rest[0] == '-' ? -1 : 1;
  rest.remove_prefix(1);
  int64_t amount = 0;
  auto [unit_at, ec2] = std::from_chars(rest.data(), rest.data() + rest.size(), amount);
  const int64_t unit = unitSeconds(std::string_view(unit_at, rest.data() + rest.size()));
  if (ec2 != std::errc() || unit == 0)
    return std::unexpected(fmt::format("invalid time offset {}", text));
  return now + sign * amount * unit;
}

std::expected<std::vector<Series>, RenderError> Evaluate(std::string_view target, int64_t from,
                                                         int64_t until) {
  auto arg = Parser(target).ParseAll();
  if (!arg) return std::unexpected(arg.error());
  return eval(*arg, from, until);
}

// Averages neighbouring points into buckets so that a series fits max_points, changing values,
// start and step in place. A max_points of zero or less means no limit.
void Consolidate(Series& s, int64_t time_range, int64_t max_points) {
  if (max_points <= 0 || s.values.empty()) return;
  int64_t per_point = 0;
  if (max_points == 1) {
    per_point = static_cast<int64_t>(s.values.size());
  } else {
    const double points = static_cast<double>(time_range) / static_cast<double>(s.step);
    if (static_cast<double>(max_points) >= points) return;
    // The range holds more points than allowed here, so per_point is at least 2: a range of 600 at
    // step 60 is 10 points, and a limit of 4 gives ceil(2.5) = 3.
    per_point = static_cast<int64_t>(std::ceil(points / static_cast<double>(max_points)));
    const int64_t seconds_per_point = per_point * s.step;
    // Ties the start to multiples of the bucket length, so bucket edges do not shift with each
    // request. With start 120, step 60 and buckets of 180 seconds, the nudge is 180 + 0 - 120 = 60
    // and the start becomes 180.
    const int64_t nudge = seconds_per_point + (s.start % s.step) - (s.start % seconds_per_point);
    s.start += nudge;
    const int64_t lose = nudge / s.step;
    for (int64_t r = 1; r < lose && !s.values.empty(); ++r) s.values.erase(s.values.begin());
  }
  std::vector<std::optional<double>> out;
  out.reserve(s.values.size() / static_cast<size_t>(per_point) + 1);
  for (size_t i = 0; i < s.values.size(); i += static_cast<size_t>(per_point)) {
    double sum = 0;
    int n = 0;
    // The last bucket may be shorter, hence the bound. The mean is taken over the values present:
    // [1, null, 3] gives 2, and a bucket with none stays null.
    for (size_t j = i; j < std::min(s.values.size(), i + static_cast<size_t>(per_point)); ++j)
      if (s.values[j]) sum += *s.values[j], ++n;
    out.push_back(n ? std::optional<double>(sum / n) : std::nullopt);
  }
  s.values = std::move(out);
  s.step *= per_point;
}

namespace {
void appendJsonString(std::string& out, std::string_view s) {
  out += '"';
  // The bytes are read as unsigned, since a signed char would make those from 0x80 up negative and
  // send UTF-8 text into the control character branch.
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      out += fmt::format("\\u{:04x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}
}  // namespace

// Appends to `out` without clearing it. Time stamps are not stored but counted up from the start,
// so start 180 and step 60 print as [1.5, 180], [null, 240].
void AppendRenderJson(std::string& out, const std::vector<Series>& series) {
  out += '[';
  bool first_series = true;
  for (const Series& s : series) {
    if (!first_series) out += ", ";
    first_series = false;
    out += "{\"target\": ";
    appendJsonString(out, s.name);
    out += ", \"tags\": {";
    bool first_tag = true;
    for (const auto& [k, v] : s.tags) {
      if (!first_tag) out += ", ";
      first_tag = false;
      appendJsonString(out, k);
      out += ": ";
      appendJsonString(out, v);
    }
    out += "}, \"datapoints\": [";
    int64_t ts = s.start;
    for (size_t i = 0; i < s.values.size(); ++i, ts += s.step) {
      if (i) out += ", ";
      out += '[';
      if (s.values[i]) {
        fmt::format_to(std::back_inserter(out), "{}", *s.values[i]);
      } else {
        out += "null";
      }
      fmt::format_to(std::back_inserter(out), ", {}]", ts);
    }
    out += "]}";
  }
  out += ']';
}

std::vector<std::string> TagNames(const std::vector<std::string>& exprs, std::string_view prefix,
                                  size_t limit) {
  // The set removes duplicates and sorts, so the limit keeps the alphabetically first names. A
  // limit of 0 returns them all.
  std::set<std::string> names;
  for (const auto& tagged : taggedMatching(exprs))
    for (const auto& [k, v] : ParseTaggedName(tagged))
      if (k.substr(0, prefix.size()) == prefix) names.insert(k);
  std::vector<std::string> out(names.begin(), names.end());
  if (limit > 0 && out.size() > limit) out.resize(limit);
  return out;
}

std::vector<std::string> TagValues(const std::vector<std::string>& exprs, std::string_view tag,
                                   std::string_view prefix, size_t limit) {
  std::set<std::string> values;
  for (const auto& tagged : taggedMatching(exprs)) {
    const auto tags = ParseTaggedName(tagged);
    auto it = tags.find(std::string(tag));
    // Series that lack the tag are skipped and add no value.
    if (it != tags.end() && it->second.substr(0, prefix.size()) == prefix)
      values.insert(it->second);
  }
  std::vector<std::string> out(values.begin(), values.end());
  if (limit > 0 && out.size() > limit) out.resize(limit);
  return out;
}

}  // namespace demo
