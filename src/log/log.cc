#include "log/log.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <shared_mutex>
#include <unistd.h>

#include "core/json_writer.h"
#include "core/strings.h"

namespace cv::log {

struct Logger::Family {
  Sink* sink = nullptr;
  std::mutex mu;  // one whole line at a time, for this logger and all derived from it
  std::atomic<log::Level> level{log::Level::Debug};
  Options options;
};

Logger newStderrLogger(log::Level level);

namespace {

constexpr std::string_view kFallbackWarning =
    "logging contained values that don't serialize to json";
// A line buffer that grew past this is released after use instead of kept per thread.
constexpr size_t kKeepBufferBytes = 64 * 1024;

// Standard error as it was at start: a duplicate of descriptor 2, so a later redirection of
// descriptor 2 (the plugin-RPC layer forwards it to the host) does not capture log lines. Shared by
// every standard-error family; its own lock keeps lines of different families whole.
class StderrSink final : public Sink {
 public:
  StderrSink() {
    fd_ = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    if (fd_ < 0) fd_ = STDERR_FILENO;
  }
  void Write(std::string_view line) override {
    // One write of at most PIPE_BUF bytes reaches a pipe whole, and the kernel serialises writes
    // to a regular file, so short lines are written side by side under a shared lock; only a
    // longer line, which the kernel may split, excludes the others. A single exclusive lock would
    // queue every concurrent query behind the slowest write.
    if (line.size() <= PIPE_BUF) {
      std::shared_lock lock(mu_);
      ssize_t n;
      do {
        n = ::write(fd_, line.data(), line.size());
      } while (n < 0 && errno == EINTR);
      if (n < 0 || static_cast<size_t>(n) == line.size()) return;
      line.remove_prefix(static_cast<size_t>(n));  // a terminal or socket may take part of it
    }
    std::unique_lock lock(mu_);
    while (!line.empty()) {
      const ssize_t n = ::write(fd_, line.data(), line.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return;  // nothing useful can be done with a failed log write
      }
      line.remove_prefix(static_cast<size_t>(n));
    }
  }
  bool ConcurrentWrites() const override { return true; }

 private:
  std::shared_mutex mu_;
  int fd_;
};

StderrSink& stderrSink() {
  // Never destroyed: lines may still be written while other statics are torn down.
  static StderrSink* sink = new StderrSink();
  return *sink;
}

struct ContextualAttributesKey {
  using Type = std::vector<Value>;
};

// Inserts or replaces by key in a list sorted by key; the newer value wins.
template <class Entry, class KeyOf>
void mergeSorted(std::vector<Entry>& sorted, Entry entry, KeyOf key_of) {
  auto it = std::lower_bound(sorted.begin(), sorted.end(), key_of(entry),
                             [&](const Entry& e, std::string_view k) { return key_of(e) < k; });
  if (it != sorted.end() && key_of(*it) == key_of(entry)) {
    *it = std::move(entry);
  } else {
    sorted.insert(it, std::move(entry));
  }
}

// Year, month and day of a count of days since 1970-01-01 in the proleptic Gregorian calendar
// (H. Hinnant's civil_from_days). gmtime_r would take glibc's time-zone lock on every line.
struct CivilDate {
  int64_t year;
  unsigned month, day;
};

CivilDate civilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned day = doy - (153 * mp + 2) / 5 + 1;
  const unsigned month = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

void appendDigits(std::string& out, uint64_t v, int width) {
  char buf[20];
  int i = width;
  while (i > 0) {
    buf[--i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  out.append(buf, static_cast<size_t>(width));
}

void appendTimestamp(std::string& out, std::chrono::system_clock::time_point t,
                     std::chrono::seconds offset) {
  using namespace std::chrono;
  const auto us = duration_cast<microseconds>(t.time_since_epoch()).count();
  int64_t secs = us / 1'000'000;
  int64_t frac = us % 1'000'000;
  if (frac < 0) {
    frac += 1'000'000;
    --secs;
  }
  const int64_t local = secs + offset.count();
  int64_t days = local / 86400;
  int64_t in_day = local % 86400;
  if (in_day < 0) {
    in_day += 86400;
    --days;
  }
  const CivilDate date = civilFromDays(days);
  if (date.year < 0 || date.year > 9999) {
    fmt::format_to(std::back_inserter(out), "{:04}", date.year);
  } else {
    appendDigits(out, static_cast<uint64_t>(date.year), 4);
  }
  out += '-';
  appendDigits(out, date.month, 2);
  out += '-';
  appendDigits(out, date.day, 2);
  out += 'T';
  appendDigits(out, static_cast<uint64_t>(in_day / 3600), 2);
  out += ':';
  appendDigits(out, static_cast<uint64_t>(in_day / 60 % 60), 2);
  out += ':';
  appendDigits(out, static_cast<uint64_t>(in_day % 60), 2);
  out += '.';
  appendDigits(out, static_cast<uint64_t>(frac), 6);
  const int64_t off = offset.count();
  if (off == 0) {
    out += 'Z';
    return;
  }
  const int64_t abs = off < 0 ? -off : off;
  out += off < 0 ? '-' : '+';
  appendDigits(out, static_cast<uint64_t>(abs / 3600), 2);
  out += ':';
  appendDigits(out, static_cast<uint64_t>(abs / 60 % 60), 2);
}

// localtime_r takes glibc's global time-zone lock, which every logging thread would queue on.
// Offsets change only at whole seconds, so the answer is kept per second of the clock, packed
// with its second into one word (offsets are within a day; 20 bits hold them).
std::chrono::seconds localOffset(std::chrono::system_clock::time_point t) {
  constexpr int kOffsetBits = 20;
  constexpr int64_t kOffsetBias = int64_t{1} << (kOffsetBits - 1);
  static std::atomic<int64_t> cache{-1};
  const time_t secs = std::chrono::system_clock::to_time_t(t);
  const bool cacheable = secs >= 0 && secs < (int64_t{1} << (62 - kOffsetBits));
  if (cacheable) {
    const int64_t seen = cache.load(std::memory_order_relaxed);
    if (seen >= 0 && (seen >> kOffsetBits) == secs)
      return std::chrono::seconds((seen & ((int64_t{1} << kOffsetBits) - 1)) - kOffsetBias);
  }
  std::tm tm{};
  localtime_r(&secs, &tm);
  if (cacheable && tm.tm_gmtoff > -kOffsetBias && tm.tm_gmtoff < kOffsetBias)
    cache.store((int64_t{secs} << kOffsetBits) | (tm.tm_gmtoff + kOffsetBias),
                std::memory_order_relaxed);
  return std::chrono::seconds(tm.tm_gmtoff);
}

bool isReservedKey(std::string_view key) {
  return key == "@level" || key == "@message" || key == "@timestamp";
}

}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::Trace:
      return "trace";
    case Level::Debug:
      return "debug";
    case Level::Info:
      return "info";
    case Level::Warn:
      return "warn";
    case Level::Error:
      return "error";
    case Level::NoLevel:
      break;
  }
  return "";
}

void MemorySink::Write(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  std::lock_guard lock(mu_);
  lines_.emplace_back(line);
}

std::vector<std::string> MemorySink::Lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

std::vector<Attr> PairsOf(std::span<const Value> key_values) {
  std::vector<Attr> attrs;
  attrs.reserve(key_values.size() / 2 + 1);
  size_t i = 0;
  for (; i + 1 < key_values.size(); i += 2) {
    attrs.push_back(Attr{key_values[i].Text(), key_values[i + 1]});
  }
  if (i < key_values.size()) attrs.push_back(Attr{std::string(kExtraValueKey), key_values[i]});
  return attrs;
}

bool Logger::Enabled(log::Level level) const {
  if (!family_ || level == log::Level::NoLevel) return false;
  const log::Level min = family_->level.load(std::memory_order_relaxed);
  return min != log::Level::NoLevel && level >= min;
}

log::Level Logger::Level() const {
  return family_ ? family_->level.load(std::memory_order_relaxed) : log::Level::NoLevel;
}

void Logger::SetLevel(log::Level level) const {
  if (family_) family_->level.store(level, std::memory_order_relaxed);
}

std::span<const Attr> Logger::Attrs() const {
  if (!attrs_) return {};
  return *attrs_;
}

Logger Logger::With(std::span<const Attr> attrs) const {
  auto merged =
      attrs_ ? std::make_shared<std::vector<Attr>>(*attrs_) : std::make_shared<std::vector<Attr>>();
  merged->reserve(merged->size() + attrs.size());
  for (const Attr& a : attrs) {
    mergeSorted(*merged, a, [](const Attr& e) -> std::string_view { return e.key; });
  }
  return Logger(family_, std::move(merged));
}

Logger Logger::WithKeyValues(std::span<const Value> key_values) const {
  return With(PairsOf(key_values));
}

Logger Logger::FromContext(const Context& ctx) const {
  const auto key_values = ContextualAttributesFromContext(ctx);
  if (key_values.empty()) return *this;
  return WithKeyValues(key_values);
}

void Logger::Log(log::Level level, std::string_view message, std::span<const Attr> attrs) const {
  if (!Enabled(level)) return;
  const Options& options = family_->options;
  const auto now = options.now ? options.now() : std::chrono::system_clock::now();
  const auto offset = options.utc_offset ? options.utc_offset(now) : localOffset(now);

  // The logger's attributes are already sorted and unique; the call's go over them.
  using Entry = std::pair<std::string_view, const Value*>;
  thread_local std::vector<Entry> merged;
  merged.clear();
  for (const Attr& a : Attrs()) merged.emplace_back(a.key, &a.value);
  for (const Attr& a : attrs) {
    mergeSorted(merged, Entry{a.key, &a.value}, [](const Entry& e) { return e.first; });
  }
  auto overridden = [&](std::string_view key) {
    return std::any_of(merged.begin(), merged.end(),
                       [&](const Entry& e) { return e.first == key; });
  };

  thread_local std::string line;
  auto writeHead = [&](json::Writer& w, bool check_overrides) {
    std::string stamp;
    appendTimestamp(stamp, now, offset);
    w.BeginObject();
    if (!check_overrides || !overridden("@level")) w.Key("@level").String(LevelName(level));
    if (!check_overrides || !overridden("@message")) w.Key("@message").String(message);
    if (!check_overrides || !overridden("@timestamp")) w.Key("@timestamp").String(stamp);
  };

  line.clear();
  bool serializable = true;
  {
    json::Writer w(line, {.escape_html = true});
    const bool any_reserved = std::any_of(merged.begin(), merged.end(),
                                          [](const Entry& e) { return isReservedKey(e.first); });
    writeHead(w, any_reserved);
    for (const auto& [key, value] : merged) {
      w.Key(key);
      if (!value->WriteJson(w)) {
        serializable = false;
        break;
      }
    }
    w.EndObject();
  }
  if (!serializable) {
    line.clear();
    json::Writer w(line, {.escape_html = true});
    writeHead(w, false);
    w.Key("@warn").String(kFallbackWarning);
    w.EndObject();
  }
  line += '\n';
  if (family_->sink->ConcurrentWrites()) {
    family_->sink->Write(line);
  } else {
    std::lock_guard lock(family_->mu);
    family_->sink->Write(line);
  }
  if (line.capacity() > kKeepBufferBytes) std::string().swap(line);
}

Logger NewLogger(Sink& sink, Options options) {
  auto family = std::make_shared<Logger::Family>();
  family->sink = &sink;
  family->level.store(options.level);
  family->options = std::move(options);
  return Logger(std::move(family), nullptr);
}

Logger newStderrLogger(log::Level level) {
  Options options;
  options.level = level;
  return NewLogger(stderrSink(), std::move(options));
}

const Logger& Default() {
  static const Logger* logger = new Logger(newStderrLogger(Level::Debug));
  return *logger;
}

namespace {
// Creates the default logger (and so captures standard error) before main runs.
[[maybe_unused]] const Logger& default_at_start = Default();
}  // namespace

Logger New() {
  return newStderrLogger(Level::Debug);
}

Logger NewWithLevel(Level level) {
  return newStderrLogger(level);
}

Logger NewAttributedLogger(std::initializer_list<Attr> attrs) {
  return New().With(std::span(attrs.begin(), attrs.size()));
}

Logger NewAttributedLogger(std::span<const Attr> attrs) {
  return New().With(attrs);
}

Context WithContextualAttributes(const Context& ctx, std::span<const Value> key_values) {
  std::vector<Value> list;
  const auto old = ContextualAttributesFromContext(ctx);
  list.reserve(old.size() + key_values.size());
  list.insert(list.end(), old.begin(), old.end());
  list.insert(list.end(), key_values.begin(), key_values.end());
  return ctx.WithValue<ContextualAttributesKey>(std::move(list));
}

Context WithContextualAttributes(const Context& ctx, std::initializer_list<Attr> attrs) {
  std::vector<Value> flat;
  flat.reserve(attrs.size() * 2);
  for (const Attr& a : attrs) {
    flat.emplace_back(a.key);
    flat.push_back(a.value);
  }
  return WithContextualAttributes(ctx, flat);
}

std::span<const Value> ContextualAttributesFromContext(const Context& ctx) {
  const auto* list = ctx.Value<ContextualAttributesKey>();
  if (list == nullptr) return {};
  return *list;
}

std::vector<Value> ContextualAttributesFromMetadataValues(std::span<const std::string> values) {
  std::vector<Value> flat;
  for (const std::string& v : values) {
    const auto parts = Split(v, ":::");
    if (parts.size() != 2 || parts[0].empty() || parts[1].empty()) continue;
    flat.emplace_back(parts[0]);
    flat.emplace_back(parts[1]);
  }
  return flat;
}

std::vector<Value> ContextualAttributesFromIncomingContext(
    const std::multimap<std::string, std::string>& metadata) {
  std::vector<std::string> values;
  for (const auto& [key, value] : metadata) {
    if (EqualFold(key, kLoggerParamsMetadataKey)) values.push_back(value);
  }
  return ContextualAttributesFromMetadataValues(values);
}

}  // namespace cv::log
