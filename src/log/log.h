// Structured logging: one JSON object per line, written whole, for the host to read from standard
// error. A Logger is a cheap value; copies and the loggers derived from it by With and FromContext
// share one output, one lock and one level (a "family"), and may be used from any thread.
//
//   log::Default().Info("Plugin Request Completed", {{"status", "ok"}, {"duration", d}});
//   logger.Warn("Failed to close response body", "err", err);   // alternating keys and values
//   auto ds_logger = log::NewAttributedLogger({{"logger", "graphite"}});
//
// Each line holds "@level", "@message", "@timestamp" (local time, microseconds, offset or Z) and
// the attributes; a key given twice keeps the later value, the call's attributes after the
// logger's. A line with a value that has no JSON form is replaced by a line holding only the
// three keys and "@warn". Failures to write are ignored.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "log/value.h"

namespace cv::log {

enum class Level : int32_t { NoLevel = 0, Trace = 1, Debug = 2, Info = 3, Warn = 4, Error = 5 };

// "trace", "debug", "info", "warn", "error"; "" for NoLevel.
std::string_view LevelName(Level level);

// The key of an odd trailing value in a key/value list.
inline constexpr std::string_view kExtraValueKey = "EXTRA_VALUE_AT_END";

// Where a family's lines go. Write receives one whole line with its newline, under the family's
// lock, so an implementation needs no lock of its own for a single family; one that keeps lines
// whole by itself says so with ConcurrentWrites and is then called without that lock.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Write(std::string_view line) = 0;
  virtual bool ConcurrentWrites() const { return false; }
};

// Keeps lines in memory, for tests. Safe to share between families and threads.
class MemorySink final : public Sink {
 public:
  void Write(std::string_view line) override;
  bool ConcurrentWrites() const override { return true; }
  std::vector<std::string> Lines() const;  // without their newlines

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// The functions are called from any thread that logs, outside the family's lock.
struct Options {
  Level level = Level::Debug;
  // The time of a line; the system clock when unset.
  std::function<std::chrono::system_clock::time_point()> now;
  // Offset of the written time from UTC; the local zone's at that time when unset.
  std::function<std::chrono::seconds(std::chrono::system_clock::time_point)> utc_offset;
};

// Pairs of a flat key/value list: keys that are not texts become their text form; an odd trailing
// value goes under kExtraValueKey.
std::vector<Attr> PairsOf(std::span<const Value> key_values);

class Logger {
 public:
  // Writes nothing; Level() is NoLevel.
  Logger() = default;

  template <class... A>
  requires(std::constructible_from<Value, A>&&...) void Debug(std::string_view message,
                                                              A&&... key_values) const {
    logKeyValues(Level::Debug, message, std::forward<A>(key_values)...);
  }
  template <class... A>
  requires(std::constructible_from<Value, A>&&...) void Info(std::string_view message,
                                                             A&&... key_values) const {
    logKeyValues(Level::Info, message, std::forward<A>(key_values)...);
  }
  template <class... A>
  requires(std::constructible_from<Value, A>&&...) void Warn(std::string_view message,
                                                             A&&... key_values) const {
    logKeyValues(Level::Warn, message, std::forward<A>(key_values)...);
  }
  template <class... A>
  requires(std::constructible_from<Value, A>&&...) void Error(std::string_view message,
                                                              A&&... key_values) const {
    logKeyValues(Level::Error, message, std::forward<A>(key_values)...);
  }
  void Debug(std::string_view message, std::initializer_list<Attr> attrs) const {
    Log(Level::Debug, message, std::span(attrs.begin(), attrs.size()));
  }
  void Info(std::string_view message, std::initializer_list<Attr> attrs) const {
    Log(Level::Info, message, std::span(attrs.begin(), attrs.size()));
  }
  void Warn(std::string_view message, std::initializer_list<Attr> attrs) const {
    Log(Level::Warn, message, std::span(attrs.begin(), attrs.size()));
  }
  void Error(std::string_view message, std::initializer_list<Attr> attrs) const {
    Log(Level::Error, message, std::span(attrs.begin(), attrs.size()));
  }
  void Debug(std::string_view message, std::span<const Attr> attrs) const {
    Log(Level::Debug, message, attrs);
  }
  void Info(std::string_view message, std::span<const Attr> attrs) const {
    Log(Level::Info, message, attrs);
  }
  void Warn(std::string_view message, std::span<const Attr> attrs) const {
    Log(Level::Warn, message, attrs);
  }
  void Error(std::string_view message, std::span<const Attr> attrs) const {
    Log(Level::Error, message, attrs);
  }

  // One line at `level` if the family's level lets it through (a trace line needs level trace).
  void Log(log::Level level, std::string_view message, std::span<const Attr> attrs) const;
  bool Enabled(log::Level level) const;

  // The level the family writes from; NoLevel when it writes nothing.
  log::Level Level() const;
  // Changes the level of the whole family.
  void SetLevel(log::Level level) const;

  // A logger that adds these attributes to every line; this one is unchanged.
  [[nodiscard]] Logger With(std::initializer_list<Attr> attrs) const {
    return With(std::span(attrs.begin(), attrs.size()));
  }
  [[nodiscard]] Logger With(std::span<const Attr> attrs) const;
  template <class... A>
  requires(sizeof...(A) > 0 && (std::constructible_from<Value, A> && ...)) [[nodiscard]] Logger
      With(A&&... key_values) const {
    const Value flat[] = {Value(std::forward<A>(key_values))...};
    return WithKeyValues(flat);
  }
  [[nodiscard]] Logger WithKeyValues(std::span<const Value> key_values) const;
  // A logger that adds the per-request attributes of ctx to every line.
  [[nodiscard]] Logger FromContext(const Context& ctx) const;

  // This logger's own attributes, sorted by key, each key once.
  std::span<const Attr> Attrs() const;

 private:
  struct Family;
  Logger(std::shared_ptr<Family> family, std::shared_ptr<const std::vector<Attr>> attrs)
      : family_(std::move(family)), attrs_(std::move(attrs)) {}
  friend Logger NewLogger(Sink& sink, Options options);
  friend Logger newStderrLogger(log::Level level);

  template <class... A>
  void logKeyValues(log::Level level, std::string_view message, A&&... key_values) const {
    if (!Enabled(level)) return;
    if constexpr (sizeof...(A) == 0) {
      Log(level, message, std::span<const Attr>());
    } else {
      const Value flat[] = {Value(std::forward<A>(key_values))...};
      const std::vector<Attr> attrs = PairsOf(flat);
      Log(level, message, attrs);
    }
  }

  std::shared_ptr<Family> family_;
  std::shared_ptr<const std::vector<Attr>> attrs_;
};

// A new family writing to `sink`, which must outlive every logger of the family.
[[nodiscard]] Logger NewLogger(Sink& sink, Options options = {});

// The process-wide logger: level debug, JSON lines to standard error as it was when the process
// started (later redirections of file descriptor 2 do not move it). Created on first use; the
// program touches it first thing so that it exists before anything else runs.
const Logger& Default();
// New families writing JSON lines to that same standard error, each with its own lock and level.
[[nodiscard]] Logger New();
[[nodiscard]] Logger NewWithLevel(Level level);
[[nodiscard]] Logger NewAttributedLogger(std::initializer_list<Attr> attrs);
[[nodiscard]] Logger NewAttributedLogger(std::span<const Attr> attrs);

// ---- Per-request attributes carried in the call's context ----

// A context whose per-request list is the old list followed by these pairs.
[[nodiscard]] Context WithContextualAttributes(const Context& ctx,
                                               std::span<const Value> key_values);
[[nodiscard]] Context WithContextualAttributes(const Context& ctx,
                                               std::initializer_list<Attr> attrs);
// The flat key/value list of ctx, empty when none; valid while ctx (or a copy) lives.
std::span<const Value> ContextualAttributesFromContext(const Context& ctx);

// The metadata key under which the host sends per-request attributes.
inline constexpr std::string_view kLoggerParamsMetadataKey = "loggerParamsCtxMetadata";
// The host-sent attributes: the values of the metadata key above (its case ignored), each split at
// ":::"; a value giving exactly two non-empty parts gives one pair, any other is skipped. The
// result is a flat key/value list in the order of the values.
std::vector<Value> ContextualAttributesFromIncomingContext(
    const std::multimap<std::string, std::string>& metadata);
// The same, given the values already picked from the metadata.
std::vector<Value> ContextualAttributesFromMetadataValues(std::span<const std::string> values);

}  // namespace cv::log
