#include "httpclient/url.h"
#include "httpclient/url_internal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace cv::httpclient {
namespace {

TEST(RedactURLPassword, ReplacesOnlyThePassword) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"http://user:pw@host/render", "http://user:***@host/render"},
      {"https://user:@host", "https://user:***@host"},
      {"http://:pw@host:80?a=b", "http://:***@host:80?a=b"},
      {"http://us:er:p@w@host/x@y", "http://us:***@host/x@y"},
      {"//user:pw@host/x", "//user:***@host/x"},
      {" http://user:pw@bad host", " http://user:***@bad host"},
      {"http://user@host/a:b@c", "http://user@host/a:b@c"},
      {"http://host/?u=http://a:b@c", "http://host/?u=http://a:b@c"},
      {"user:pw@host", "user:pw@host"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(RedactURLPassword(in), want) << in;
}

// What is written back is a URL that peers accept, whatever the path held.
TEST(ParseURL, WritesPathsEscaped) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"http://g/a b/%41%zz", ""},
      {"http://g/a b/%41", "http://g/a%20b/%41"},
      {"http://u:p@g:1/\"x\"\xc3\xbc?q= 1#f", "http://u:p@g:1/%22x%22%C3%BC?q= 1#f"},
      {"/api/x?q=1", "/api/x?q=1"},
      {"http://[::1]:80/", "http://[::1]:80/"},
  };
  for (const auto& [in, want] : cases) {
    auto u = ParseURL(in);
    if (want.empty()) {
      EXPECT_FALSE(u) << in;
    } else {
      ASSERT_TRUE(u) << in << ": " << u.error().Text();
      EXPECT_EQ(u->String(), want);
    }
  }
}

// The transport's parser: what it writes back names the host it parsed, so a host that only
// brackets could make sense of is refused.
TEST(ParseAbsoluteURL, KeepsColonsAndBracketsForIPv6Literals) {
  for (std::string_view bad : {"http://a:b:80/", "http://&&[::1]:80/", "http://x]y/", "http://u@a:b/", "h://[8[]/"})
    EXPECT_FALSE(internal::ParseAbsoluteURL(bad)) << bad;
  for (std::string_view good : {"http://[::1]:80/x", "http://u:p@h:80/x?q#f", "http://h", "http://"}) {
    auto u = internal::ParseAbsoluteURL(good);
    ASSERT_TRUE(u) << good;
    EXPECT_EQ(u->String(), good);
  }
}

}  // namespace
}  // namespace cv::httpclient
