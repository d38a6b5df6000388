#include "har/redact.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace cv::har {
namespace {

using ::testing::ElementsAre;

TEST(Redact, ListedNamesInAnyCase) {
  for (std::string_view name :
       {"Authorization", "PROXY-AUTHORIZATION", "cookie", "Set-Cookie", "X-Api-Key"})
    EXPECT_TRUE(IsRedactedHeader(name)) << name;
  for (std::string_view name : {"Accept", "X-Api-Keys", "Authorizations", ""})
    EXPECT_FALSE(IsRedactedHeader(name)) << name;
  for (std::string_view name : {"api_key", "APIKEY", "Api-Key", "access_token", "Token", "sig",
                                "Signature", "X-Amz-Signature", "KEY"})
    EXPECT_TRUE(IsRedactedQueryParameter(name)) << name;
  for (std::string_view name : {"target", "tokens", "keys", "from"})
    EXPECT_FALSE(IsRedactedQueryParameter(name)) << name;
}

TEST(Redact, URLs) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"http://graphite/render?target=a&token=t&from=-1h",
       "http://graphite/render?target=a&token=REDACTED&from=-1h"},
      // The name is decoded before it is compared; the raw spelling is kept.
      {"http://g/?%74oken=t&k%65y&x", "http://g/?%74oken=REDACTED&k%65y=REDACTED&x"},
      {"https://user:pw@g:8443/find?query=*", "https://user:REDACTED@g:8443/find?query=*"},
      {"http://user@g/", "http://user@g/"},
      // A request without a scheme still reaches the archive with its transport error.
      {"//user:pw@g/x?token=t", "//user:REDACTED@g/x?token=REDACTED"},
      // '@' and '?' after the authority are not user-info; the fragment is not the query.
      {"http://g/path@x:y?a=1#token=t", "http://g/path@x:y?a=1#token=t"},
      {"http://g/#?token=t", "http://g/#?token=t"},
      {"http://g/render", "http://g/render"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(RedactURL(in), want) << in;
}

TEST(Redact, QueryPairsDecodeAsAFormAndSkipWhatDoesNotDecode) {
  EXPECT_THAT(
      QueryPairs("http://g/render?target=sum(a.*)&target=b+c&%41PI_KEY=1&bad=%g0&x;y=1&"
                 "empty=&bare#frag=1"),
      ElementsAre(NameValue{"target", "sum(a.*)"}, NameValue{"target", "b c"},
                  NameValue{"API_KEY", "REDACTED"}, NameValue{"empty", ""}, NameValue{"bare", ""}));
  EXPECT_THAT(QueryPairs("http://g/render"), ElementsAre());
}

TEST(Redact, CookiesKeepTheirNamesOnly) {
  httpclient::Header req;
  req.Add("Cookie", "a=1; b=\"two\";  ; c");
  req.Add("Cookie", "bad name=1; d=x\\y; e=5");
  EXPECT_THAT(RequestCookies(req),
              ElementsAre(NameValue{"a", "REDACTED"}, NameValue{"b", "REDACTED"},
                          NameValue{"c", "REDACTED"}, NameValue{"e", "REDACTED"}));
  httpclient::Header resp;
  resp.Add("Set-Cookie", "sid=abc; Path=/; HttpOnly");
  resp.Add("Set-Cookie", "flag");
  resp.Add("Set-Cookie", " theme = dark ");
  EXPECT_THAT(ResponseCookies(resp),
              ElementsAre(NameValue{"sid", "REDACTED"}, NameValue{"theme", "REDACTED"}));
  EXPECT_THAT(HeaderPairs(resp),
              ElementsAre(NameValue{"Set-Cookie", "REDACTED"}, NameValue{"Set-Cookie", "REDACTED"},
                          NameValue{"Set-Cookie", "REDACTED"}));
}

}  // namespace
}  // namespace cv::har
