/*
 * Pins how a failed Graphite answer becomes an error message and how the HTML helpers decode
 * references and split text. ParseGraphiteError takes a context, a status and a body; its tests
 * fix which bodies are read as a page, where a long message is cut and that a cancelled context
 * shortens the reading. UnescapeHtml and HtmlTextTokens are then checked directly, so a wrong
 * decoding rule shows up apart from the message handling. The tests share only the background
 * context, so their order doesn't matter.
 */
#include "graphite/graphite_error.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace graphite {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::SizeIs;

const cv::Context bg = cv::Context::Background();

TEST(ParseGraphiteError, TakesTheTextOfAServerErrorPage) {
  EXPECT_EQ(ParseGraphiteError(bg, 500, "<body><h1>Error</h1>\n  <p>Details</p></body>"),
            "Error\nDetails");
  // Tags, comments, attribute values and blank text contribute nothing; script text is kept.
  EXPECT_EQ(ParseGraphiteError(bg, 500, R"(<body class="a>b"><!-- hidden <p>x</p> --><pre title='t'>
      Traceback &lt;x&gt;</pre>   <script>if (a<b) f();</script></body>)"),
            "Traceback <x>\nif (a<b) f();");
  // Text tokens are decoded twice, so a reference escaped once more comes out decoded.
  EXPECT_EQ(ParseGraphiteError(bg, 500, "<body>a &amp;lt; b &amp;#65; &amp;amp;</body>"),
            "a < b A &");
}

TEST(ParseGraphiteError, KeepsOtherBodiesAsTheyAre) {
  // Each body stays as it is for its own reason: no `<body>` tag, a status of 400, a tag in
  // capitals, and no text at all.
  EXPECT_EQ(ParseGraphiteError(bg, 500, "plain failure\n"), "plain failure\n");
  EXPECT_EQ(ParseGraphiteError(bg, 400, "<body><p>x</p></body>"), "<body><p>x</p></body>");
  EXPECT_EQ(ParseGraphiteError(bg, 500, "<BODY><p>x</p></BODY>"), "<BODY><p>x</p></BODY>");
  EXPECT_EQ(ParseGraphiteError(bg, 404, ""), "");
}

TEST(ParseGraphiteError, CutsLongMessagesAndNotesTheFullSize) {
  const std::string plain(4 << 20, 'x');
  const std::string cut = ParseGraphiteError(bg, 404, plain);
  // The limit covers the message alone; the note comes on top of it and gives the size before the
  // cut, 4 << 20 = 4194304.
  EXPECT_EQ(cut, std::string(4096, 'x') + "... [cut, 4194304 bytes in all]");
  // The page's text is what counts, cut between whole characters.
  std::string page = "<body><p>";
  // Each round yields three bytes of text, two for the é and one for the decoded ampersand, so
  // 3000 rounds make 9000. Since 4096 = 3 * 1365 + 1, the limit falls inside an é, and the cut has
  // to step back to 4095.
  for (int i = 0; i < 3000; ++i) page += "\xc3\xa9&amp;";
  page += "</p></body>";
  const std::string message = ParseGraphiteError(bg, 500, page);
  EXPECT_THAT(message, EndsWith("... [cut, 9000 bytes in all]"));
  EXPECT_EQ(message.substr(0, 6), "\xc3\xa9&\xc3\xa9&");
  EXPECT_EQ(message.find("\xc3..."), std::string::npos);
  // Exactly 4096 bytes still fit, so no note is added.
  EXPECT_EQ(ParseGraphiteError(bg, 500, "<body>" + std::string(4096, 'y') + "</body>"),
            std::string(4096, 'y'));
}

TEST(ParseGraphiteError, StopsReadingWhenTheCallEnds) {
  // Ampersands that start no reference once cost microseconds each; a page of them must not
  // outlive its call.
  std::string page = "<body>";
  for (int i = 0; i < 4000; ++i) page += std::string(256, '&') + "<b>x</b>";
  page += "</body>";
  auto [ctx, cancel] = bg.WithCancel();
  const std::string whole = ParseGraphiteError(ctx, 500, page);
  EXPECT_THAT(whole, EndsWith(" bytes in all]"));
  cancel();
  // Only the length is compared, which leaves open how much text a cancelled call still gathers.
  EXPECT_THAT(ParseGraphiteError(ctx, 500, page), SizeIs(::testing::Lt(whole.size())));
}

TEST(UnescapeHtml, FollowsTheTokenizerRules) {
  // The longest known name wins: `&notin;` is one character, while `&notit;` falls back to `&not`
  // and keeps `it;`. Numbers that name no valid character, such as 0, a surrogate or one too
  // large, become U+FFFD, and 128 is read as Windows-1252.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"&amp;", "&"},
      {"&amp", "&"},
      {"&AMP;", "&"},
      {"&ampx", "&x"},
      {"&notit;", "¬it;"},
      {"&notin;", "∉"},
      {"&nbsp;", "\u00a0"},
      {"&fjlig;", "fj"},
      {"&NotEqualTilde;", "\u2242\u0338"},
      {"&#65", "A"},
      {"&#X41;", "A"},
      {"&#x0000000041;", "A"},
      {"&#0;", "\ufffd"},
      {"&#128;", "€"},
      {"&#x81;", "\u0081"},
      {"&#xD800;", "\ufffd"},
      {"&#99999999999;", "\ufffd"},
      {"&#;", "&#;"},
      {"&#x;", "&#x;"},
      {"&unknown;", "&unknown;"},
      {"& x", "& x"},
      {"&CounterClockwiseContourIntegral;", "∳"},
      {"&&amp;&", "&&&"},
      {"&Aacut", "&Aacut"},
      {"&Aacutex", "Áx"},
      {"&z", "&z"},
      {"&zwnj;", "\u200c"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(UnescapeHtml(in), want) << in;
}

TEST(HtmlTextTokens, SplitsAtTagsAndNormalisesNewlines) {
  // A `<` followed by a space opens no tag, so `f< g` stays one token.
  EXPECT_THAT(HtmlTextTokens("a<b>c\r\nd</b>e<!doctype html>f< g"),
              ElementsAre("a", "c\nd", "e", "f< g"));
  // References are decoded in a title but kept raw in a style element.
  EXPECT_THAT(HtmlTextTokens("<title>&lt;t&gt;</title><style>p&lt;</style>"),
              ElementsAre("<t>", "p&lt;"));
}

}  // namespace
}  // namespace graphite
