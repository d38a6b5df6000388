/*
 * Pins down the text exchanged when a plugin starts: the version choice, the handshake line and
 * the cookie check. Each function is called directly with literal input, so no process or socket
 * is involved.
 */
#include "rpc/handshake.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace cv::rpc {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(ChooseProtocolVersion, PicksTheHighestSharedVersionOrTheLowestOwn) {
  struct Case {
    std::string_view host;
    std::vector<int> plugin;
    int want;
  };
  // "3,1" against {1, 2} gives 1, the only shared version. "4" shares nothing with {1, 2, 3}, so
  // their lowest, 1, is taken. An empty list and a signed "+2" raise no warning.
  const Case cases[] = {
      {"2", {2}, 2},      {"1", {2}, 2},       {"", {2}, 2},      {"1,2,3", {1, 2}, 2},
      {"3,1", {1, 2}, 1}, {"4", {1, 2, 3}, 1}, {"+2", {1, 2}, 2},
  };
  for (const Case& c : cases) {
    VersionChoice got = ChooseProtocolVersion(c.host, c.plugin);
    EXPECT_EQ(got.version, c.want) << c.host;
    EXPECT_THAT(got.warnings, IsEmpty()) << c.host;
  }
}

TEST(ChooseProtocolVersion, WarnsOfEachItemThatIsNotADecimalInteger) {
  // " 3" is refused for its space, so 3 is not shared although the plugin has it, and 2 wins.
  VersionChoice got = ChooseProtocolVersion("abc,2, 3,,x\"y", {2, 3});
  EXPECT_EQ(got.version, 2);
  EXPECT_THAT(got.warnings, ElementsAre("server sent invalid plugin version \"abc\"",
                                        "server sent invalid plugin version \" 3\"",
                                        "server sent invalid plugin version \"\"",
                                        "server sent invalid plugin version \"x\\\"y\""));
}

TEST(HandshakeLine, HasSixFieldsAndTheMultiplexFieldOnlyWhenAsked) {
  HandshakeFields f;
  f.network = "unix";
  f.address = "/tmp/plugin123";
  // The separator before the certificate stays even when that field is empty.
  EXPECT_EQ(HandshakeLine(f), "1|2|unix|/tmp/plugin123|grpc|");
  f.server_cert = "MIIB";
  EXPECT_EQ(HandshakeLine(f), "1|2|unix|/tmp/plugin123|grpc|MIIB");
  f.multiplex_field = true;
  EXPECT_EQ(HandshakeLine(f), "1|2|unix|/tmp/plugin123|grpc|MIIB|true");
}

TEST(MagicCookie, OnlyTheExactValueMatches) {
  EXPECT_TRUE(MagicCookieMatches("datasource"));
  for (const char* bad : {static_cast<const char*>(nullptr), "", "Datasource", "datasource "})
    EXPECT_FALSE(MagicCookieMatches(bad)) << (bad == nullptr ? "unset" : bad);
}

}  // namespace
}  // namespace cv::rpc
