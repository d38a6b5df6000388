#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/build_info.h"
#include "app/flags.h"
#include "support/matchers.h"

namespace cv::app {
namespace {

using test::FailsWith;
using test::Succeeds;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(BuildInfo, ReadsTheStampAndWritesOnlyWhatIsSet) {
  const std::string stamp =
      R"({"time":1700000000123,"pluginID":"graphite","version":"1.2.3","commit":"6cfe6a1"})";
  auto info = ParseBuildInfo(stamp);
  ASSERT_THAT(info, Succeeds());
  EXPECT_EQ(info->time, 1700000000123);
  EXPECT_EQ(info->plugin_id, "graphite");
  EXPECT_EQ(info->version, "1.2.3");
  EXPECT_EQ(info->commit, "6cfe6a1");
  EXPECT_EQ(BuildInfoJson(*info), stamp);
  Info only_version;
  only_version.version = "2.0.0";
  EXPECT_EQ(BuildInfoJson(only_version), R"({"version":"2.0.0"})");
  EXPECT_EQ(BuildInfoJson({}), "{}");
}

TEST(BuildInfo, EmptyOrBrokenStampsFail) {
  EXPECT_THAT(ParseBuildInfo(""), FailsWith("build info was not set when this was compiled"));
  // In order: cut-off JSON, an array in place of an object, a text as time and a number as
  // version.
  for (std::string_view bad : {"{", "[1]", R"({"time":"soon"})", R"({"version":3})"})
    EXPECT_FALSE(ParseBuildInfo(bad).has_value()) << bad;
  // This test program links no stamp.
  EXPECT_THAT(GetBuildInfo(), FailsWith("build info was not set when this was compiled"));
}

FlagParse parse(std::vector<const char*> args) {
  return ParseFlags(args, "plugin");
}

TEST(ParseFlags, BooleanFlagsInTheirUsualForms) {
  struct Case {
    std::vector<const char*> args;
    Flags want;
  };
  // Both one and two dashes count, and a value after = may be a short form: -buildinfo=0 and
  // -version=F leave their flags false.
  const Case cases[] = {
      {{}, {}},
      {{"-version"}, {.version = true}},
      {{"--buildinfo", "-standalone"}, {.buildinfo = true, .standalone = true}},
      {{"-version=true", "-buildinfo=0"}, {.version = true}},
      {{"-version=F"}, {}},
      {{"-standalone", "rest", "-version"}, {.standalone = true}},  // flags end at a non-flag
      {{"--", "-version"}, {}},
  };
  for (const Case& c : cases) {
    FlagParse got = parse(c.args);
    EXPECT_FALSE(got.exit_status.has_value()) << got.message;
    EXPECT_EQ(got.flags.buildinfo, c.want.buildinfo);
    EXPECT_EQ(got.flags.version, c.want.version);
    EXPECT_EQ(got.flags.standalone, c.want.standalone);
  }
}

TEST(ParseFlags, HelpAndErrorsEndTheProcess) {
  for (const char* help : {"-h", "--help", "-help"}) {
    FlagParse got = parse({help});
    EXPECT_EQ(got.exit_status, 0) << help;
    EXPECT_THAT(got.message,
                StartsWith("Usage of plugin:\n  -buildinfo\n    \tprint build info and exit\n"));
  }
  const std::pair<const char*, const char*> bad[] = {
      {"-verbose", "flag provided but not defined: -verbose\nUsage of plugin:"},
      {"-version=maybe", "invalid boolean value \"maybe\" for -version"},
      {"---version", "bad flag syntax: ---version"},
      {"-=x", "bad flag syntax: -=x"},
  };
  for (const auto& [arg, want] : bad) {
    FlagParse got = parse({arg});
    EXPECT_EQ(got.exit_status, 2) << arg;
    EXPECT_THAT(got.message, HasSubstr(want)) << arg;
  }
}

}  // namespace
}  // namespace cv::app
