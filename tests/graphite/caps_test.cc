/*
 * Pins how a byte cap is read from an environment variable and what holds when none is set. A
 * table drives one variable through CapFromEnv and compares both the number and the log output,
 * then LoadCaps runs with its three variables removed. The environment is shared by the whole
 * process, so the tests set and unset what they need themselves and can't run side by side in
 * threads.
 */
#include "graphite/caps.h"

#include <cstdlib>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace graphite {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr const char* kVar = "CV_PLUGIN_RENDER_RESPONSE_MAX_BYTES";

struct Case {
  const char* value;
  int64_t want;
  const char* warning;  // substring of the one line, or nullptr for none
};

TEST(CapFromEnv, ParsesClampsAndFallsBack) {
  // A value from 1024 to 1073741824 is kept silently, and a positive one outside is pulled to the
  // nearer bound: 1023 gives 1024. Zero, negatives and text that isn't plain decimal give the
  // fallback 5000 and a warning quoting the raw text. 9223372036854775808 is one past the int64_t
  // maximum, so it counts as unreadable and isn't clamped.
  const Case cases[] = {
      {"", 5000, nullptr},
      {"1024", 1024, nullptr},
      {"+2048", 2048, nullptr},
      {"1073741824", 1073741824, nullptr},
      {"1023", 1024, R"("@message":"Graphite body-size cap below safe minimum; clamping")"},
      {"1073741825", 1073741824,
       R"("@message":"Graphite body-size cap above safe maximum; clamping")"},
      {"0", 5000, R"("value":"0")"},
      {"-5", 5000, R"("value":"-5")"},
      {"abc", 5000, R"("value":"abc")"},
      {"1e6", 5000, R"("value":"1e6")"},
      {"0x400", 5000, R"("value":"0x400")"},
      {" 2048", 5000, R"("value":" 2048")"},
      {"+-5", 5000, R"("value":"+-5")"},
      {"9223372036854775808", 5000, R"("value":"9223372036854775808")"},
  };
  for (const Case& c : cases) {
    // A new sink for each row, so that the line count below covers this row alone.
    cv::log::MemorySink sink;
    const cv::log::Logger logger = cv::log::NewLogger(sink);
    setenv(kVar, c.value, 1);
    EXPECT_EQ(CapFromEnv(kVar, 5000, logger), c.want) << c.value;
    if (c.warning == nullptr) {
      EXPECT_THAT(sink.Lines(), IsEmpty()) << c.value;
    } else {
      ASSERT_EQ(sink.Lines().size(), 1u) << c.value;
      EXPECT_THAT(sink.Lines()[0], HasSubstr(c.warning)) << c.value;
      EXPECT_THAT(sink.Lines()[0], HasSubstr(R"("@level":"warn")")) << c.value;
      EXPECT_THAT(sink.Lines()[0], HasSubstr(std::string(R"("key":")") + kVar)) << c.value;
    }
  }
  unsetenv(kVar);
}

TEST(LoadCaps, DefaultsWithoutVariables) {
  for (const char* v :
       {"CV_PLUGIN_RENDER_RESPONSE_MAX_BYTES", "CV_PLUGIN_RESOURCE_RESPONSE_MAX_BYTES",
        "CV_PLUGIN_RESOURCE_REQUEST_MAX_BYTES"})
    unsetenv(v);
  cv::log::MemorySink sink;
  const Caps caps = LoadCaps(cv::log::NewLogger(sink));
  EXPECT_EQ(caps.RenderResponse(), 209715200);
  EXPECT_EQ(caps.ResourceResponse(), 33554432);
  EXPECT_EQ(caps.ResourceRequest(), 1048576);
  EXPECT_THAT(sink.Lines(), IsEmpty());
  // A Caps that LoadCaps never filled reports the same limits, so one built by hand is still
  // bounded.
  const Caps zero{};
  EXPECT_EQ(zero.RenderResponse(), 209715200);
  EXPECT_EQ(zero.ResourceResponse(), 33554432);
  EXPECT_EQ(zero.ResourceRequest(), 1048576);
}

}  // namespace
}  // namespace graphite
