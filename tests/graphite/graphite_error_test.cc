#include "graphite/graphite_error.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace graphite {
namespace {

using ::testing::ElementsAre;

TEST(ParseGraphiteError, TakesTheTextOfAServerErrorPage) {
  EXPECT_EQ(ParseGraphiteError(500, "<body><h1>Error</h1>\n  <p>Details</p></body>"), "Error\nDetails");
  // Tags, comments, attribute values and blank text contribute nothing; script text is kept.
  EXPECT_EQ(ParseGraphiteError(500, R"(<body class="a>b"><!-- hidden <p>x</p> --><pre title='t'>
      Traceback &lt;x&gt;</pre>   <script>if (a<b) f();</script></body>)"),
            "Traceback <x>\nif (a<b) f();");
  // Text tokens are decoded twice, so a reference escaped once more comes out decoded.
  EXPECT_EQ(ParseGraphiteError(500, "<body>a &amp;lt; b &amp;#65; &amp;amp;</body>"), "a < b A &");
}

TEST(ParseGraphiteError, KeepsOtherBodiesAsTheyAre) {
  EXPECT_EQ(ParseGraphiteError(500, "plain failure\n"), "plain failure\n");
  EXPECT_EQ(ParseGraphiteError(400, "<body><p>x</p></body>"), "<body><p>x</p></body>");
  EXPECT_EQ(ParseGraphiteError(500, "<BODY><p>x</p></BODY>"), "<BODY><p>x</p></BODY>");
  EXPECT_EQ(ParseGraphiteError(404, ""), "");
}

TEST(UnescapeHtml, FollowsTheTokenizerRules) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"&amp;", "&"},       {"&amp", "&"},           {"&AMP;", "&"},
      {"&ampx", "&x"},      {"&notit;", "¬it;"},     {"&notin;", "∉"},
      {"&nbsp;", "\u00a0"}, {"&fjlig;", "fj"},       {"&NotEqualTilde;", "\u2242\u0338"},
      {"&#65", "A"},        {"&#X41;", "A"},         {"&#x0000000041;", "A"},
      {"&#0;", "\ufffd"},   {"&#128;", "€"},         {"&#x81;", "\u0081"},
      {"&#xD800;", "\ufffd"}, {"&#99999999999;", "\ufffd"}, {"&#;", "&#;"},
      {"&#x;", "&#x;"},     {"&unknown;", "&unknown;"}, {"& x", "& x"},
      {"&CounterClockwiseContourIntegral;", "∳"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(UnescapeHtml(in), want) << in;
}

TEST(HtmlTextTokens, SplitsAtTagsAndNormalisesNewlines) {
  EXPECT_THAT(HtmlTextTokens("a<b>c\r\nd</b>e<!doctype html>f< g"),
              ElementsAre("a", "c\nd", "e", "f< g"));
  EXPECT_THAT(HtmlTextTokens("<title>&lt;t&gt;</title><style>p&lt;</style>"),
              ElementsAre("<t>", "p&lt;"));
}

}  // namespace
}  // namespace graphite
