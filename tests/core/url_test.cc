#include "core/url.h"

#include <optional>
#include <string>
#include <tuple>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/matchers.h"

namespace cv::url {
namespace {

using cv::test::FailsWith;
using ::testing::ElementsAre;

// Which bytes stay is what tells the three encodings apart.
TEST(Escape, KeepsWhatEachPartAllows) {
  const std::tuple<std::string_view, Encoding, std::string_view> cases[] = {
      {"a.*-_~ b/?&=+", Encoding::kQueryComponent, "a.%2A-_~+b%2F%3F%26%3D%2B"},
      {"sum(a,b);c:@$", Encoding::kQueryComponent, "sum%28a%2Cb%29%3Bc%3A%40%24"},
      {"a b/?&=+$,;:@#", Encoding::kPath, "a%20b/%3F&=+$,;:@%23"},
      {"x!'()*[]%", Encoding::kPath, "x%21%27%28%29%2A%5B%5D%25"},
      {"a b%41!'()*[]?\"#", Encoding::kEncodedPath, "a%20b%41!'()*[]%3F%22%23"},
      {"\xc3\xbc\x7f", Encoding::kPath, "%C3%BC%7F"},
      {"", Encoding::kQueryComponent, ""},
  };
  for (const auto& [in, encoding, want] : cases)
    EXPECT_EQ(Escape(in, encoding), want) << in << " as " << static_cast<int>(encoding);
}

TEST(Escape, EveryByteComesBackFromItsUnescape) {
  std::string all;
  for (int c = 0; c < 256; ++c) all += static_cast<char>(c);
  EXPECT_EQ(QueryUnescape(QueryEscape(all)), all);
  EXPECT_EQ(PathUnescape(Escape(all, Encoding::kPath)), all);
}

TEST(Unescape, PlusIsABlankInFormsOnlyAndBadEscapesFail) {
  const std::tuple<std::string_view, std::optional<std::string>, std::optional<std::string>>
      cases[] = {
          // input, as a form, as a path
          {"a+b%41%2b%c3%BC", "a bA+\xc3\xbc", "a+bA+\xc3\xbc"},
          {"", "", ""},
          {"%4", std::nullopt, std::nullopt},
          {"x%", std::nullopt, std::nullopt},
          {"%g0", std::nullopt, std::nullopt},
          {"%0g", std::nullopt, std::nullopt},
      };
  for (const auto& [in, form, path] : cases) {
    EXPECT_EQ(QueryUnescape(in), form) << in;
    EXPECT_EQ(PathUnescape(in), path) << in;
  }
}

TEST(Query, PairsDecodeInOrderAndWhatDoesNotDecodeIsDropped) {
  EXPECT_THAT(ParseQueryPairs("b=1+2&a=%41&b&=e&bad=%g0&x;y=1&&k=v=w&"),
              ElementsAre(QueryPair{"b", "1 2"}, QueryPair{"a", "A"}, QueryPair{"b", ""},
                          QueryPair{"", "e"}, QueryPair{"k", "v=w"}));
  EXPECT_EQ(ParseQuery("b=1&a=2&b=3"), (Values{{"a", {"2"}}, {"b", {"1", "3"}}}));
  EXPECT_EQ(EncodeValues({{"b", {"x y", "/&="}}, {"a", {"~-_."}}, {"c d", {}}}),
            "a=~-_.&b=x+y&b=%2F%26%3D");
  const Values odd = {{"a&b=", {"=&+%", ""}}, {"", {"\xff"}}};
  EXPECT_EQ(ParseQuery(EncodeValues(odd)), odd);
}

TEST(Query, OfAURLStopsAtTheFragment) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"http://g/render?a=1&b#c?d", "a=1&b"},
      {"http://g/#?a=1", ""},
      {"http://g/?", ""},
      {"http://g/", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(QueryOf(in), want) << in;
}

TEST(Path, CleanAndJoinAsGoDoes) {
  const std::pair<std::string_view, std::string_view> clean[] = {
      {"", "."},
      {"/", "/"},
      {"a//b/./c/..", "a/b"},
      {"/../a/", "/a"},
      {"../../a", "../../a"},
      {"a/../..", ".."},
      {"./", "."},
      {"/a/b/../../..", "/"},
  };
  for (const auto& [in, want] : clean) EXPECT_EQ(CleanPath(in), want) << in;
  const std::tuple<std::string_view, std::string_view, std::string_view> join[] = {
      {"", "", ""},
      {"a", "", "a"},
      {"", "b/", "b"},
      {"/api/", "render", "/api/render"},
      {"/graphite", "../metrics/find", "/metrics/find"},
      {"/", "/", "/"},
  };
  for (const auto& [a, b, want] : join) EXPECT_EQ(JoinPath(a, b), want) << a << " + " << b;
}

TEST(RedactPassword, ReplacesOnlyThePassword) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"http://user:pw@host/render", "http://user:***@host/render"},
      {"https://user:@host", "https://user:***@host"},
      {"http://:pw@host:80?a=b", "http://:***@host:80?a=b"},
      {"http://us:er:p@w@host/x@y", "http://us:***@host/x@y"},
      {"//user:pw@host/x", "//user:***@host/x"},
      {" http://user:pw@bad host", " http://user:***@bad host"},
      {"http://user@host/a:b@c", "http://user@host/a:b@c"},
      {"http://host/?u=http://a:b@c", "http://host/?u=http://a:b@c"},
      {"http://host#u:p@x", "http://host#u:p@x"},
      {"user:pw@host", "user:pw@host"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(RedactPassword(in, kPasswordMask), want) << in;
  EXPECT_EQ(RedactPassword("http://u:secret@h/", "REDACTED"), "http://u:REDACTED@h/");
}

// The texts of Go's net/url, which the host shows to users; a password in them is masked.
TEST(ParseURL, FailsWithGoErrorTexts) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"http://g\x7f", R"(parse "http://g\x7f": net/url: invalid control character in URL)"},
      {":8080", R"(parse ":8080": missing protocol scheme)"},
      {"http://g:port", R"(parse "http://g:port": invalid port ":port" after host)"},
      {"http://g/%zz", R"(parse "http://g/%zz": invalid URL escape "%zz")"},
      {"http://gra phite:8080",
       R"(parse "http://gra phite:8080": invalid character " " in host name)"},
      {"http://g{x}", R"(parse "http://g{x}": invalid character "{" in host name)"},
      {"http://g%41", R"(parse "http://g%41": invalid URL escape "%41")"},
      {" http://g", R"(parse " http://g": first path segment in URL cannot contain colon)"},
      {"127.0.0.1:8080/x",
       R"(parse "127.0.0.1:8080/x": first path segment in URL cannot contain colon)"},
      {"http://[::1/x", R"(parse "http://[::1/x": missing ']' in host)"},
      {"http://[::1]8080/", R"(parse "http://[::1]8080/": invalid port "8080" after host)"},
      {"http://user:pw@g h/",
       R"(parse "http://user:***@g h/": invalid character " " in host name)"},
  };
  for (const auto& [in, want] : cases)
    EXPECT_THAT(ParseURL(in), FailsWith(std::string(want))) << in;
}

// What is written back is a URL that peers accept, whatever the path held.
TEST(ParseURL, WritesPathsEscaped) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"http://g/a b/%41%zz", ""},
      {"http://g/a b/%41", "http://g/a%20b/%41"},
      {"http://u:p@g:1/\"x\"\xc3\xbc?q= 1#f", "http://u:p@g:1/%22x%22%C3%BC?q= 1#f"},
      {"/api/x?q=1", "/api/x?q=1"},
      {"http://[::1]:80/", "http://[::1]:80/"},
      {"mailto:a@b?x", "mailto:a@b?x"},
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
  for (std::string_view bad : {"http://a:b:80/", "http://&&[::1]:80/", "http://x]y/",
                               "http://u@a:b/", "h://[8[]/", "http://h:8o/", "/x", "://h"})
    EXPECT_FALSE(ParseAbsoluteURL(bad)) << bad;
  for (std::string_view good :
       {"http://[::1]:80/x", "http://u:p@h:80/x?q#f", "http://h", "http://", "HTTP://h?"}) {
    auto u = ParseAbsoluteURL(good);
    ASSERT_TRUE(u) << good;
    EXPECT_EQ(u->String(), good == "HTTP://h?" ? "http://h?" : good);
  }
  auto u = ParseAbsoluteURL("https://[fe80::1]/");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->host, "fe80::1");
  EXPECT_EQ(u->HostPort(), "[fe80::1]:443");
}

// The examples of RFC 3986 section 5.4, with the base's path shortened of its ";p".
TEST(ResolveReference, FollowsTheRFCExamples) {
  const auto base = ParseAbsoluteURL("http://a/b/c/d?q#frag");
  ASSERT_TRUE(base);
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"g", "http://a/b/c/g"},
      {"./g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g/x/../y", "http://g/y"},
      {"?y", "http://a/b/c/d?y"},
      {"g?y#s", "http://a/b/c/g?y#s"},
      {"#s", "http://a/b/c/d?q#s"},
      {"", "http://a/b/c/d?q"},
      {".", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../..", "http://a/"},
      {"../../../g", "http://a/g"},
      {"g;x=1/../y", "http://a/b/c/y"},
      {"https://o:8443/p/./q/..", "https://o:8443/p/"},
  };
  for (const auto& [ref, want] : cases) {
    auto to = ResolveReference(*base, ref);
    ASSERT_TRUE(to) << ref;
    EXPECT_EQ(to->String(), want) << ref;
  }
  EXPECT_FALSE(ResolveReference(*base, "//a:b:1/"));
}

TEST(IsLoopbackHost, NamesAndAddresses) {
  for (std::string_view yes : {"localhost", "LocalHost", "127.0.0.1", "127.9.8.7", "::1"})
    EXPECT_TRUE(IsLoopbackHost(yes)) << yes;
  for (std::string_view no : {"128.0.0.1", "localhost.example", "[::1]", "::2", ""})
    EXPECT_FALSE(IsLoopbackHost(no)) << no;
}

}  // namespace
}  // namespace cv::url
