// Header maps: the canonical form names are kept in, however they are written.
#include "httpclient/http.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace cv::httpclient {
namespace {

using ::testing::ElementsAre;

std::vector<std::string> keys(const Header& h) {
  std::vector<std::string> out;
  for (const auto& [name, values] : h.All()) out.push_back(name);
  return out;
}

// Names are checked eight bytes at a time, so the cases put word starts, wrong cases and foreign
// bytes on both sides of each eight-byte edge, and in the overlapping last eight bytes of a name
// that is not a multiple of eight long.
TEST(Header, NamesAreKeptInCanonicalForm) {
  struct Case {
    std::string name, stored;
  };
  const Case cases[] = {
      {"content-type", "Content-Type"},
      {"Content-Type", "Content-Type"},
      {"CONTENT-LENGTH", "Content-Length"},
      {"x-scope-orgID", "X-Scope-Orgid"},
      {"etag", "Etag"},
      {"A", "A"},
      {"a", "A"},
      {"x-1a", "X-1a"},  // a digit starts no word of its own: the letter after it stays lower case
      {"x--y", "X--Y"},
      {"-x", "-X"},
      {"abcdefg-h", "Abcdefg-H"},  // the dash ends the first eight bytes
      {"Abcdefg-h", "Abcdefg-H"},
      {"Abcdefg-H", "Abcdefg-H"},
      {"abcdefgh", "Abcdefgh"},
      {"Abcdefg-hijklmno", "Abcdefg-Hijklmno"},  // the word starts the second eight bytes
      {"Abcdefg-Hijklmno", "Abcdefg-Hijklmno"},
      {"Abcdefghijklmn-opqrstuvw", "Abcdefghijklmn-Opqrstuvw"},
      {"Abcdefghijklmno-pqrstuvw", "Abcdefghijklmno-Pqrstuvw"},
      {"Abcdefgh-ijklmnop", "Abcdefgh-Ijklmnop"},  // the dash starts the second eight bytes
      {"Abcdefghijklmno-p", "Abcdefghijklmno-P"},  // the word starts in the overlapping tail
      {"Abcdefghijklmno-P", "Abcdefghijklmno-P"},
      {"Abcdefghijklmnop-Q", "Abcdefghijklmnop-Q"},
      {"Abcdefghijklmnopq-rstuvwxyz", "Abcdefghijklmnopq-Rstuvwxyz"},
      {"Abcdefghijklmnopq-RSTUVWXYZ", "Abcdefghijklmnopq-Rstuvwxyz"},
      {"Transfer-encodinG", "Transfer-Encoding"},
      {"foo_bar", "Foo_bar"},    // a token byte outside letters, digits and dashes
      {"bad name", "bad name"},  // not a token: kept as written
      {"Abcdefghij\xc3\xa9", "Abcdefghij\xc3\xa9"},
  };
  for (const Case& c : cases) {
    Header h;
    h.Set(c.name, "v");
    EXPECT_THAT(keys(h), ElementsAre(c.stored)) << c.name;
    EXPECT_EQ(h.Get(c.stored), "v") << c.name;
    EXPECT_EQ(h.Get(c.name), "v") << c.name;
    h.Add(c.name, "w");
    EXPECT_THAT(*h.Values(c.stored), ElementsAre("v", "w")) << c.name;
    h.Del(c.name);
    EXPECT_TRUE(h.Empty()) << c.name;
  }
}

TEST(Header, SetIfAbsentKeepsWhatIsThere) {
  Header h;
  EXPECT_TRUE(h.SetIfAbsent("authorization", "Basic a"));
  EXPECT_FALSE(h.SetIfAbsent("Authorization", "Basic b"));
  EXPECT_THAT(keys(h), ElementsAre("Authorization"));
  EXPECT_THAT(*h.Values("Authorization"), ElementsAre("Basic a"));
  h.Add("X-Many", "1");
  h.Add("X-Many", "2");
  EXPECT_FALSE(h.SetIfAbsent("x-many", "3"));
  EXPECT_THAT(*h.Values("X-Many"), ElementsAre("1", "2"));
}

}  // namespace
}  // namespace cv::httpclient
