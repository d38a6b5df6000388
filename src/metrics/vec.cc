/*
 * Keeps a table for each metric family from combinations of label values to live series. The
 * constructor checks the names, WithLabelValues encodes the values into a key and finds or creates
 * its entry, and Collect copies the table into a MetricFamily. Lookups and collection hold mu_
 * shared, while an insertion holds it exclusively. Nothing erases an entry, and each series sits
 * behind its own pointer, which keeps returned references valid when the table grows. The three
 * public vectors differ in the type and the factory they hand to the shared template.
 */
#include "metrics/vec.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <type_traits>

#include <fmt/format.h>

#include "core/error.h"

namespace cv::metrics {

namespace {

bool isNameStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// Length of the well-formed UTF-8 sequence at s[i], or 0 when it is malformed (overlong forms,
// surrogates and code points above U+10FFFF count as malformed, as Go's utf8.ValidString has it).
std::size_t utf8SequenceLength(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return 1;
  std::size_t len;
  // Limits for the second byte; later bytes use the full range. The narrowed cases shut out
  // overlong forms, surrogates and too large code points: ED A0 80 would be U+D800 and fails
  // because A0 is above 9F.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the string is malformed, and this check also keeps the loop
  // below inside s.
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return 0;
  }
  return len;
}

bool validUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t len = utf8SequenceLength(s, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

// Replaces one bad byte at a time with U+FFFD and tries again at the next byte, so well-formed
// text after it survives. A cut-off pair E2 82 therefore gives two replacement characters.
void appendSanitized(std::string& out, std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t len = utf8SequenceLength(s, i);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
}

void checkNames(std::string_view metric, const std::vector<std::string>& labels) {
  if (!IsValidMetricName(metric)) {
    throw ProgrammingError(fmt::format("\"{}\" is not a valid metric name", metric));
  }
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (!IsValidLabelName(labels[i])) {
      throw ProgrammingError(
          fmt::format("\"{}\" is not a valid label name for metric \"{}\"", labels[i], metric));
    }
    // Searches just the names before i, so that a name does not match itself: in {a, b, a} the
    // third is found at index 0.
    if (std::find(labels.begin(), labels.begin() + static_cast<std::ptrdiff_t>(i), labels[i]) !=
        labels.begin() + static_cast<std::ptrdiff_t>(i)) {
      throw ProgrammingError(
          fmt::format("duplicate label name \"{}\" for metric \"{}\"", labels[i], metric));
    }
  }
}

// Checks and normalises the bounds once. The HistogramVec factory keeps the returned pointer and
// gives it to every series, so they all share one list.
std::shared_ptr<const std::vector<double>> checkedBounds(const HistogramOpts& opts,
                                                         const std::vector<std::string>& labels) {
  const std::string name = BuildFQName(opts.opts.ns, opts.opts.subsystem, opts.opts.name);
  // The text writer adds its own "le" to bucket lines, so a user label of that name would appear
  // twice.
  if (std::find(labels.begin(), labels.end(), "le") != labels.end()) {
    throw ProgrammingError(
        fmt::format("\"le\" is not allowed as label name in histogram \"{}\"", name));
  }
  std::vector<double> bounds = opts.buckets.empty() ? DefBuckets() : opts.buckets;
  // {1, 2, +Inf} becomes {1, 2}. A list of just +Inf becomes empty after the defaults were
  // considered, so it stays empty and leaves only the implicit bucket.
  if (!bounds.empty() && std::isinf(bounds.back()) && bounds.back() > 0) bounds.pop_back();
  for (std::size_t i = 0; i < bounds.size(); ++i) {
    // The negated comparison also rejects equal neighbours. An infinity anywhere but at the end,
    // or a NaN, fails isfinite.
    if (!std::isfinite(bounds[i]) || (i > 0 && !(bounds[i - 1] < bounds[i]))) {
      throw ProgrammingError(
          fmt::format("histogram \"{}\" buckets must be finite and in increasing order", name));
    }
  }
  return std::make_shared<const std::vector<double>>(std::move(bounds));
}

}  // namespace

// Joins the non-empty parts with underscores: "http", "" and "requests" give "http_requests". An
// empty name gives an empty result whatever the prefixes are, which checkNames then rejects.
std::string BuildFQName(std::string_view ns, std::string_view subsystem, std::string_view name) {
  if (name.empty()) return {};
  std::string out;
  for (std::string_view part : {ns, subsystem}) {
    if (part.empty()) continue;
    out.append(part);
    out += '_';
  }
  out.append(name);
  return out;
}

bool IsValidMetricName(std::string_view name) {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (!(isNameStart(c) || c == ':' || (i > 0 && isDigit(c)))) return false;
  }
  return true;
}

// Unlike metric names, label names may not contain a colon, nor begin with two underscores: "_a"
// passes and "__a" does not.
bool IsValidLabelName(std::string_view name) {
  if (name.empty() || name.starts_with("__")) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (!(isNameStart(c) || (i > 0 && isDigit(c)))) return false;
  }
  return true;
}

std::vector<double> DefBuckets() {
  return {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
}

std::vector<double> ExponentialBuckets(double start, double factor, int count) {
  // The negated comparisons also catch NaN, which would pass a plain start <= 0 test.
  if (count < 1 || !(start > 0) || !(factor > 1)) {
    throw ProgrammingError("exponential buckets need count >= 1, start > 0 and factor > 1");
  }
  std::vector<double> out;
  out.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i, start *= factor) out.push_back(start);
  return out;
}

namespace detail {

template <class Series>
Vec<Series>::Vec(MetricType type, const Opts& opts, std::vector<std::string> label_names,
                 std::function<std::unique_ptr<Series>()> make_series)
    : type_(type),
      name_(BuildFQName(opts.ns, opts.subsystem, opts.name)),
      help_(opts.help),
      label_names_(std::move(label_names)),
      make_series_(std::move(make_series)) {
  checkNames(name_, label_names_);
  // Stores the single series under the empty key. This has to wait for the constructor body, since
  // it uses make_series_ and should not run for rejected names.
  if (label_names_.empty()) WithLabelValues({});
}

template <class Series>
Series& Vec<Series>::WithLabelValues(std::span<const std::string_view> values) {
  if (values.size() != label_names_.size()) {
    throw ProgrammingError(
        fmt::format("inconsistent label cardinality for {}: expected {} label values but got {}",
                    name_, label_names_.size(), values.size()));
  }
  // Length-prefixed values, so that no choice of values can make two combinations collide.
  thread_local std::string key;
  // The buffer is reused by each thread, so a repeated lookup seldom has to allocate. The prefixes
  // keep ("ab", "c") apart from ("a", "bc"), which would both join to "abc".
  key.clear();
  for (std::string_view v : values) {
    const std::size_t size_at = key.size();
    // Room for the length, filled in afterwards: sanitizing can lengthen a value, as one bad byte
    // becomes three.
    key.append(sizeof(std::uint32_t), '\0');
    if (validUtf8(v)) {
      key.append(v);
    } else {
      appendSanitized(key, v);
    }
    const auto len = static_cast<std::uint32_t>(key.size() - size_at - sizeof(std::uint32_t));
    key.replace(size_at, sizeof len, reinterpret_cast<const char*>(&len), sizeof len);
  }
  {
    std::shared_lock lock(mu_);
    if (auto it = entries_.find(key); it != entries_.end()) return *it->second->series;
  }
  std::unique_lock lock(mu_);
  // Another thread may have added the key between the two locks. Looking again avoids building a
  // series that emplace would throw away.
  if (auto it = entries_.find(key); it != entries_.end()) return *it->second->series;
  auto entry = std::make_unique<Entry>();
  entry->values.reserve(values.size());
  // Values are read back from the key, not from the arguments, so the entry holds the sanitized
  // text. Raw values that sanitize to the same text share one series.
  for (std::size_t at = 0; at < key.size();) {
    std::uint32_t len;
    // Copied out because a length can start at any offset and so may not be aligned.
    std::memcpy(&len, key.data() + at, sizeof len);
    at += sizeof len;
    entry->values.emplace_back(key, at, len);
    at += len;
  }
  // Runs under the writer lock, so the factory must not call back into this vector. If it throws,
  // the table is unchanged.
  entry->series = make_series_();
  return *entries_.emplace(key, std::move(entry)).first->second->series;
}

template <class Series>
void Vec<Series>::Collect(std::vector<MetricFamily>& out) const {
  MetricFamily family{name_, help_, type_, {}};
  // Labels inside a sample are written in name order, whatever order they were declared in.
  std::vector<std::size_t> order(label_names_.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Sorts indexes instead of names, because an entry's values stay in declared order: names {path,
  // code} give the order {1, 0}, used below for both name and value.
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return label_names_[a] < label_names_[b]; });
  // Holds off new entries but not updates made through references already handed out, so the
  // samples need not all show the same instant. Their order is that of the hash table.
  std::shared_lock lock(mu_);
  family.samples.reserve(entries_.size());
  for (const auto& [key, entry] : entries_) {
    Sample& sample = family.samples.emplace_back();
    sample.labels.reserve(order.size());
    for (std::size_t i : order) sample.labels.push_back({label_names_[i], entry->values[i]});
    if constexpr (std::is_same_v<Series, Histogram>) {
      // One snapshot supplies the buckets, count and sum of a sample. It must have a cumulative
      // entry for each bound.
      const HistogramSnapshot snap = entry->series->Snapshot();
      const std::span<const double> bounds = entry->series->Bounds();
      sample.buckets.reserve(bounds.size());
      for (std::size_t b = 0; b < bounds.size(); ++b) {
        sample.buckets.push_back({bounds[b], snap.cumulative[b]});
      }
      sample.count = snap.count;
      sample.sum = snap.sum;
    } else {
      sample.value = entry->series->Value();
    }
  }
  // The family is a local copy by now, so the caller's vector can grow without holding up writers.
  // A family without entries is still appended.
  lock.unlock();
  out.push_back(std::move(family));
}

// The template's members are defined in this file, so a further series type needs its own line
// here to link.
template class Vec<Counter>;
template class Vec<Gauge>;
template class Vec<Histogram>;

}  // namespace detail

CounterVec::CounterVec(const Opts& opts, std::vector<std::string> label_names)
    : Vec(MetricType::Counter, opts, std::move(label_names),
          [] { return std::make_unique<Counter>(); }) {}

GaugeVec::GaugeVec(const Opts& opts, std::vector<std::string> label_names)
    : Vec(MetricType::Gauge, opts, std::move(label_names),
          [] { return std::make_unique<Gauge>(); }) {}

// label_names is copied to the base, not moved, because checkedBounds reads it in the same
// argument list and the order of evaluation is unspecified.
HistogramVec::HistogramVec(const HistogramOpts& opts, std::vector<std::string> label_names)
    : Vec(MetricType::Histogram, opts.opts, label_names,
          [bounds = checkedBounds(opts, label_names)] {
            return std::make_unique<Histogram>(bounds);
          }) {}

}  // namespace cv::metrics
