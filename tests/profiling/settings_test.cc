/*
 * Feeds ReadProfilerSettings from a map instead of the process environment and checks both the
 * settings it returns and the log lines it writes. The read() helper joins the two: it builds a
 * logger over a memory sink, runs the reader once and hands back settings and lines together. As
 * each call has its own sink and map, table rows can't affect one another, and an exact line count
 * shows that no unexpected warning was logged.
 */
#include <map>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log/log.h"
#include "profiling/profiler.h"

namespace cv::profiling {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

struct Read {
  ProfilerSettings settings;
  std::vector<std::string> lines;
};

Read read(const std::map<std::string, std::string>& vars) {
  log::MemorySink sink;
  const log::Logger logger = log::NewLogger(sink);
  // Tells an unset variable (nullopt) from one set to an empty string, which the reader treats
  // differently: an unset port gives "6060", an empty one stays empty.
  const EnvLookup env = [&vars](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
  Read r{ReadProfilerSettings("graphite", env, logger), {}};
  // Collected after the settings have been read, since the reader logs while it runs.
  r.lines = sink.Lines();
  return r;
}

// The new switch takes exactly "true"; "TRUE" and "1" leave profiling off. The old one enables it
// only when it equals the plugin name passed by read(), "graphite", and only then is the warning
// logged.
TEST(ProfilerSettings, EnablingSwitches) {
  const struct {
    std::map<std::string, std::string> vars;
    bool enabled;
    bool deprecation_warning;
  } cases[] = {
      {{}, false, false},
      {{{"CV_PLUGIN_PROFILING_ENABLED", "true"}}, true, false},
      {{{"CV_PLUGIN_PROFILING_ENABLED", "TRUE"}}, false, false},
      {{{"CV_PLUGIN_PROFILING_ENABLED", "1"}}, false, false},
      {{{"CV_PLUGINS_PROFILER", "graphite"}}, true, true},
      // The old switch, once set, decides alone.
      {{{"CV_PLUGINS_PROFILER", "other-plugin"}, {"CV_PLUGIN_PROFILING_ENABLED", "true"}},
       false,
       false},
      {{{"CV_PLUGINS_PROFILER", ""}, {"CV_PLUGIN_PROFILING_ENABLED", "true"}}, false, false},
  };
  for (const auto& c : cases) {
    const Read r = read(c.vars);
    EXPECT_EQ(r.settings.enabled, c.enabled) << ::testing::PrintToString(c.vars);
    if (c.deprecation_warning) {
      // Stops the test when no line was logged, since lines[0] is read next.
      ASSERT_EQ(r.lines.size(), 1u);
      EXPECT_THAT(r.lines[0], HasSubstr(R"("@level":"warn")"));
      EXPECT_THAT(r.lines[0], HasSubstr("Use of CV_PLUGINS_PROFILER environment variable is "
                                        "deprecated and won't be supported in the future. Please "
                                        "use CV_PLUGIN_PROFILING_ENABLED instead."));
    } else {
      EXPECT_THAT(r.lines, IsEmpty()) << ::testing::PrintToString(c.vars);
    }
  }
}

// The old variable wins whenever it is set, even to an empty string, and then it also warns. The
// default "6060" applies only if neither is set.
TEST(ProfilerSettings, PortChoice) {
  const struct {
    std::map<std::string, std::string> vars;
    std::string port;
    bool deprecation_warning;
  } cases[] = {
      {{}, "6060", false},
      {{{"CV_PLUGIN_PROFILING_PORT", "7070"}}, "7070", false},
      {{{"CV_PLUGIN_PROFILING_PORT", ""}}, "", false},
      {{{"CV_PLUGINS_PROFILER_PORT", "8080"}, {"CV_PLUGIN_PROFILING_PORT", "7070"}}, "8080", true},
      {{{"CV_PLUGINS_PROFILER_PORT", ""}, {"CV_PLUGIN_PROFILING_PORT", "7070"}}, "", true},
  };
  // Taken by copy, because the table is const and the next line adds a variable to the row.
  for (auto c : cases) {
    // This switch causes no warning of its own, so a logged line can only come from the port
    // choice.
    c.vars["CV_PLUGIN_PROFILING_ENABLED"] = "true";
    const Read r = read(c.vars);
    EXPECT_EQ(r.settings.port, c.port) << ::testing::PrintToString(c.vars);
    EXPECT_EQ(r.lines.size(), c.deprecation_warning ? 1u : 0u);
    if (c.deprecation_warning) {
      EXPECT_THAT(r.lines[0], HasSubstr("Use of CV_PLUGINS_PROFILER_PORT environment variable is "
                                        "deprecated and won't be supported in the future. Please "
                                        "use CV_PLUGIN_PROFILING_PORT instead."));
    }
  }
}

// Rates are taken as signed numbers with no range check, so -5 passes through unchanged.
TEST(ProfilerSettings, RatesParseAsIntegersOrBecomeZero) {
  const Read good = read({{"CV_PLUGIN_PROFILING_ENABLED", "true"},
                          {"CV_PLUGIN_PROFILING_BLOCK_RATE", "1000"},
                          {"CV_PLUGIN_PROFILING_MUTEX_RATE", "-5"}});
  EXPECT_EQ(good.settings.block_rate, 1000);
  EXPECT_EQ(good.settings.mutex_rate, -5);
  EXPECT_THAT(good.lines, IsEmpty());

  const Read bad = read({{"CV_PLUGIN_PROFILING_ENABLED", "true"},
                         {"CV_PLUGIN_PROFILING_BLOCK_RATE", "abc"},
                         {"CV_PLUGIN_PROFILING_MUTEX_RATE", ""}});
  EXPECT_EQ(bad.settings.block_rate, 0);
  EXPECT_EQ(bad.settings.mutex_rate, 0);
  // Both rates became 0, but only "abc" is reported; an empty value counts as not given and stays
  // silent.
  ASSERT_EQ(bad.lines.size(), 1u);
  EXPECT_THAT(bad.lines[0], HasSubstr(R"("@level":"error")"));
  EXPECT_THAT(bad.lines[0],
              HasSubstr(R"("@message":"Failed to parse environment variable as integer")"));
  EXPECT_THAT(bad.lines[0], HasSubstr(R"("envVar":"CV_PLUGIN_PROFILING_BLOCK_RATE")"));
  EXPECT_THAT(bad.lines[0],
              HasSubstr(R"("error":"strconv.Atoi: parsing \"abc\": invalid syntax")"));
}

// Listening beyond loopback needs an explicit bind address, which is then passed on as given.
TEST(ProfilerSettings, ListensOnLoopbackUnlessToldOtherwise) {
  EXPECT_EQ(read({{"CV_PLUGIN_PROFILING_ENABLED", "true"}}).settings.bind_address, "127.0.0.1");
  EXPECT_EQ(read({{"CV_PLUGIN_PROFILING_ENABLED", "true"},
                  {"CV_PLUGIN_PROFILING_BIND_ADDRESS", "0.0.0.0"}})
                .settings.bind_address,
            "0.0.0.0");
}

}  // namespace
}  // namespace cv::profiling
