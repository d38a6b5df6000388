/*
 * Pins the text of log lines by running loggers against a MemorySink, mostly with a fixed clock
 * and UTC offset. fixedTime supplies that clock and kHead the start of the line that results, so
 * the two must change together. The first tests cover the line itself, from time stamp to
 * fallback; later ones cover the level and lock a family of loggers shares, attributes carried in
 * a Context or in host metadata, and the default logger's standard error.
 */
#include "log/log.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>
#include <optional>
#include <ostream>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace cv::log {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// 2025-03-04T09:11:12.123456 UTC.
constexpr auto kUtcTime = sys_days{2025y / 3 / 4} + 9h + 11min + 12s + 123456us;

// The default offset turns 09:11:12 UTC into 10:11:12+01:00, the time written out in kHead, so a
// test that passes another offset can't compare against kHead.
Options fixedTime(seconds offset = 1h) {
  Options o;
  o.now = [] {
    return system_clock::time_point(kUtcTime);
  };
  o.utc_offset = [offset](system_clock::time_point) {
    return offset;
  };
  return o;
}

// Lacks its closing brace so that a test can append attributes, or just the brace. Fits only info
// lines with message m at fixedTime's default offset.
constexpr const char* kHead =
    R"({"@level":"info","@message":"m","@timestamp":"2025-03-04T10:11:12.123456+01:00")";

struct Point {
  int x, y;
};
std::ostream& operator<<(std::ostream& os, const Point& p) {
  return os << "(" << p.x << "," << p.y << ")";
}

TEST(LogLine, TimestampIsLocalWithMicrosecondsAndOffsetOrZ) {
  // The offset is applied before the date is split up: 09:11:12 less 5 h 30 min is 03:41:12, and
  // less 10 h it falls on the day before. Zero is written as Z.
  const std::pair<seconds, const char*> cases[] = {
      {1h, "2025-03-04T10:11:12.123456+01:00"},
      {0s, "2025-03-04T09:11:12.123456Z"},
      {-(5h + 30min), "2025-03-04T03:41:12.123456-05:30"},
      {-10h, "2025-03-03T23:11:12.123456-10:00"},
  };
  for (const auto& [offset, want] : cases) {
    MemorySink sink;
    NewLogger(sink, fixedTime(offset)).Info("m");
    ASSERT_EQ(sink.Lines().size(), 1u);
    EXPECT_THAT(sink.Lines()[0], HasSubstr(std::string(R"("@timestamp":")") + want + "\"")) << want;
  }
  // Six digits even when the fraction is small; the real clock and zone give the same shape.
  MemorySink sink;
  Options o = fixedTime(0s);
  o.now = [] {
    return system_clock::time_point(sys_days{2025y / 1 / 1} + 5us);
  };
  NewLogger(sink, o).Info("m");
  NewLogger(sink).Info("m");
  EXPECT_THAT(sink.Lines()[0], HasSubstr(R"("2025-01-01T00:00:00.000005Z")"));
  EXPECT_THAT(
      sink.Lines()[1],
      ::testing::MatchesRegex(R"re(.*"@timestamp":"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:)re"
                              R"re([0-9]{2}\.[0-9]{6}(Z|[+-][0-9]{2}:[0-9]{2})".*)re"));
}

// The calendar arithmetic agrees with the C library's across leap days, century rules and the
// instants before 1970.
TEST(LogLine, TimestampDatesMatchTheCLibrary) {
  // 2000 is a leap year as a multiple of 400, while 2100 and 1900 are not. The 1969 instant is
  // -999,999 microseconds from the epoch, yet its fraction must read .000001.
  std::vector<system_clock::time_point> instants = {
      sys_days{2000y / 2 / 29} + 23h + 59min + 59s + 999999us,
      sys_days{2100y / 3 / 1},
      sys_days{1900y / 2 / 28} + 12h,
      sys_days{1969y / 12 / 31} + 23h + 59min + 59s + 1us,
      sys_days{1970y / 1 / 1},
      sys_days{2024y / 12 / 31} + 1s,
      sys_days{2262y / 4 / 10},
      sys_days{1678y / 1 / 2} + 7us};  // the clock's nanoseconds span 1677 to 2262
  for (int64_t s = -3'000'000'000; s < 6'000'000'000; s += 86'399'873)  // a prime step of ~1 day
    instants.push_back(system_clock::time_point(seconds(s)) + 250us);
  for (const auto t : instants) {
    Options o;
    o.now = [t] {
      return t;
    };
    o.utc_offset = [](system_clock::time_point) {
      return 0s;
    };
    MemorySink sink;
    NewLogger(sink, o).Info("m");
    const auto us = duration_cast<microseconds>(t.time_since_epoch()).count();
    // Integer division truncates towards zero, so negative counts are shifted first to round down:
    // -999,999 gives -1,999,998 / 1,000,000 = -1. The remainder used below is then 1, not a
    // negative number.
    const auto secs = static_cast<time_t>(us >= 0 ? us / 1'000'000 : (us - 999'999) / 1'000'000);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char want[64];
    std::snprintf(want, sizeof want, "\"%04d-%02d-%02dT%02d:%02d:%02d.%06dZ\"", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<int>(us - int64_t{secs} * 1'000'000));
    ASSERT_EQ(sink.Lines().size(), 1u);
    EXPECT_THAT(sink.Lines()[0], HasSubstr(want));
  }
}

// Logger attributes are merged by key (newer wins), the call's go over them, keys come out sorted.
TEST(LogLine, MergesAttributesAndKeepsOddValues) {
  MemorySink sink;
  const Logger base = NewLogger(sink, fixedTime());
  // The second With replaces b by 2 and leaves z without a partner, so z is kept under
  // EXTRA_VALUE_AT_END. That key comes first because upper-case letters sort before lower-case
  // ones.
  const Logger derived = base.With({{"b", 1}, {"a", "x"}}).With("b", 2, "z");
  ASSERT_EQ(derived.Attrs().size(), 3u);
  EXPECT_EQ(derived.Attrs()[0].key, "EXTRA_VALUE_AT_END");
  EXPECT_EQ(derived.Attrs()[1].key, "a");

  derived.Info("m", {{"b", 3}, {"c", true}, {"c", false}});
  // A key that isn't a string is written as its text, here 42. The unpaired lonely takes the same
  // key as the logger's z and replaces it in this line.
  derived.Info("m", 42, "answer", "lonely");
  base.Info("m");  // the parent is unchanged
  EXPECT_THAT(
      sink.Lines(),
      ElementsAre(
          std::string(kHead) + R"(,"EXTRA_VALUE_AT_END":"z","a":"x","b":3,"c":false})",
          std::string(kHead) + R"(,"42":"answer","EXTRA_VALUE_AT_END":"lonely","a":"x","b":2})",
          std::string(kHead) + "}"));
}

TEST(LogLine, WritesEachKindOfValue) {
  MemorySink sink;
  const Logger logger = NewLogger(sink, fixedTime());
  // Given out of order, since the line is sorted by key. The float must come out as 0.1, without
  // the digits that widening to double would add, and raw JSON loses its outer and inner spaces
  // while its angle brackets are escaped.
  logger.Info("m", {{"text", "a\"b\nc"},
                    {"int", -7},
                    {"uint", std::numeric_limits<uint64_t>::max()},
                    {"double", 1e21},
                    {"float", 0.1f},
                    {"bool", true},
                    {"duration", 1500us},
                    {"error", Wrap("query: ", NewError("boom"))},
                    {"list", std::vector<int>{1, 2}},
                    {"none", std::optional<int>()},
                    {"raw", RawJson{R"( {"a" : [1, "<x>"] } )"}},
                    {"printable", Point{1, 2}}});
  EXPECT_THAT(sink.Lines(),
              ElementsAre(std::string(kHead) +
                          R"(,"bool":true,"double":1e+21,"duration":"1.5ms","error":"query: boom",)"
                          R"("float":0.1,"int":-7,"list":[1,2],"none":null,)"
                          R"j("printable":"(1,2)","raw":{"a":[1,"\u003cx\u003e"]},)j"
                          R"("text":"a\"b\nc","uint":18446744073709551615})"));
}

TEST(LogLine, EscapesHtmlSensitiveCharacters) {
  MemorySink sink;
  // Message, key and value are all escaped. The three bytes are the UTF-8 form of U+2028, the line
  // separator.
  NewLogger(sink, fixedTime()).Warn("<script>&", "k<", "\xe2\x80\xa8>");
  EXPECT_THAT(sink.Lines(), ElementsAre(R"({"@level":"warn","@message":"\u003cscript\u003e\u0026",)"
                                        R"("@timestamp":"2025-03-04T10:11:12.123456+01:00",)"
                                        R"("k\u003c":"\u2028\u003e"})"));
}

// A value without a JSON form replaces the whole line by the warning form.
TEST(LogLine, FallsBackWhenAValueHasNoJsonForm) {
  // NaN and infinity have no JSON number, and the raw texts are malformed. The last entry shows
  // that one bad element inside a list is enough.
  const Value bad[] = {std::nan(""), std::numeric_limits<double>::infinity(), RawJson{"{\"a\":"},
                       RawJson{"[1,]"}, Value::List{1, std::nan("")}};
  for (const Value& v : bad) {
    MemorySink sink;
    // Neither the logger's kept nor the valid ok survives: level, message and time remain, and
    // @warn stands in for the attributes.
    NewLogger(sink, fixedTime()).With("kept", 1).Error("m", {{"ok", "x"}, {"bad", v}});
    EXPECT_THAT(
        sink.Lines(),
        ElementsAre(
            R"({"@level":"error","@message":"m","@timestamp":"2025-03-04T10:11:12.123456+01:00",)"
            R"("@warn":"logging contained values that don't serialize to json"})"))
        << v.Text();
  }
}

TEST(LoggerLevel, FiltersAndIsSharedByTheFamily) {
  MemorySink sink;
  Options o = fixedTime();
  o.level = Level::Info;
  const Logger logger = NewLogger(sink, o);
  // Derived before SetLevel is called on the parent, so the checks below show a shared level, not
  // a copied one.
  const Logger child = logger.With("k", "v");
  EXPECT_EQ(child.Level(), Level::Info);
  child.Debug("dropped");
  child.Info("kept");
  logger.SetLevel(Level::Error);
  EXPECT_EQ(child.Level(), Level::Error);
  child.Warn("dropped");
  child.Error("kept");
  child.Log(Level::Trace, "dropped", {});
  EXPECT_EQ(sink.Lines().size(), 2u);

  const Logger nothing;
  EXPECT_EQ(nothing.Level(), Level::NoLevel);
  nothing.Error("goes nowhere");
  EXPECT_EQ(New().Level(), Level::Debug);
  EXPECT_EQ(NewWithLevel(Level::Warn).Level(), Level::Warn);
  EXPECT_EQ(NewAttributedLogger({{"logger", "graphite"}}).Attrs()[0].value.Text(), "graphite");
}

// Lines of a logger and of all loggers derived from it never overlap in the sink.
TEST(LoggerLevel, OneLockPerFamily) {
  // Detects two threads inside Write at once: exchange returns true when another has set the flag
  // and not yet cleared it. The yield stretches that window, making a missing lock more likely to
  // show.
  struct OverlapSink final : Sink {
    std::atomic<bool> inside{false};
    std::atomic<int> overlaps{0}, lines{0};
    void Write(std::string_view) override {
      if (inside.exchange(true)) ++overlaps;
      std::this_thread::yield();
      inside = false;
      ++lines;
    }
  } sink;
  const Logger root = NewLogger(sink);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      const Logger mine = root.With("thread", t);
      for (int i = 0; i < 200; ++i) mine.Info("m", "i", i);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(sink.lines.load(), 800);
  EXPECT_EQ(sink.overlaps.load(), 0);
}

TEST(ContextualAttributes, TravelInTheContextAndReachFromContext) {
  const Context base = Context::Background();
  EXPECT_THAT(ContextualAttributesFromContext(base), IsEmpty());
  const Context first = WithContextualAttributes(base, {{"pluginId", "graphite"}, {"dsUid", "u1"}});
  const Value more[] = {"endpoint", "queryData", "dsUid", "u2"};
  const Context second = WithContextualAttributes(first, more);
  // Keys and values lie in one flat list, so two pairs count four. Adding appends without merging:
  // the second context holds dsUid twice, and the first is unchanged.
  EXPECT_EQ(ContextualAttributesFromContext(first).size(), 4u);
  ASSERT_EQ(ContextualAttributesFromContext(second).size(), 8u);
  EXPECT_EQ(ContextualAttributesFromContext(second)[4].Text(), "endpoint");

  MemorySink sink;
  // Merging happens here: the later dsUid, u2, wins over u1 and over the logger's own mine.
  NewLogger(sink, fixedTime()).With("dsUid", "mine").FromContext(second).Info("m");
  EXPECT_THAT(sink.Lines(),
              ElementsAre(std::string(kHead) +
                          R"(,"dsUid":"u2","endpoint":"queryData","pluginId":"graphite"})"));
}

TEST(ContextualAttributes, HostMetadataGivesOnlyWellFormedPairs) {
  // Only two entries give a pair. The metadata key matches in either case, and its value needs
  // exactly one ::: with text on both sides, which rules out empty:::, noseparator and a:::b:::c.
  const std::multimap<std::string, std::string> metadata = {
      {"loggerparamsctxmetadata", "user:::alice"}, {"loggerparamsctxmetadata", "empty:::"},
      {"loggerparamsctxmetadata", "noseparator"},  {"LoggerParamsCtxMetadata", "org:::7"},
      {"loggerparamsctxmetadata", "a:::b:::c"},    {"other", "x:::y"},
  };
  const auto attrs = ContextualAttributesFromIncomingContext(metadata);
  std::vector<std::string> texts;
  for (const Value& v : attrs) texts.push_back(v.Text());
  // Keys of different case sort apart in the map; values of one key keep their order.
  EXPECT_THAT(texts, ElementsAre("org", "7", "user", "alice"));

  const std::string values[] = {"k:::v", ":::v", "k2:::v2"};
  const auto picked = ContextualAttributesFromMetadataValues(values);
  ASSERT_EQ(picked.size(), 4u);
  EXPECT_EQ(picked[2].Text(), "k2");
}

// Standard error is taken when the process starts; redirecting descriptor 2 later does not
// capture log lines.
TEST(DefaultLogger, KeepsTheOriginalStandardError) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const int saved = ::dup(STDERR_FILENO);
  ASSERT_GE(::dup2(pipe_fds[1], STDERR_FILENO), 0);
  Default().Debug("Default logger test line");
  New().Info("New logger test line");
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(pipe_fds[1]);
  char buf[16];
  // Zero means end of file, which needs every write end closed: without restoring descriptor 2 and
  // closing pipe_fds[1] this read would block. Had a log line gone into the pipe, its bytes would
  // be returned instead.
  EXPECT_EQ(::read(pipe_fds[0], buf, sizeof buf), 0);
  ::close(pipe_fds[0]);
  EXPECT_EQ(Default().Level(), Level::Debug);
}

}  // namespace
}  // namespace cv::log
