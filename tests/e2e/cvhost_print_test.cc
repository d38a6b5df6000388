// cvhost's frame printers: what a table shows of a frame, and that a frame which is not JSON
// (cut short, too deep, malformed) is shown as it came and never drawn.
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "frame_print.h"

namespace cvhost {
namespace {

std::string table(std::string_view frame, size_t max_rows) {
  std::ostringstream os;
  PrintFrameTable(os, frame, max_rows);
  return os.str();
}

std::string chart(std::string_view frame) {
  std::ostringstream os;
  PrintFrameChart(os, frame, 4, 64);
  return os.str();
}

// Numbers keep the text they were written with, however far it is from the shortest form.
constexpr std::string_view kFrame =
    R"({"schema":{"fields":[{"name":"time","type":"time"},)"
    R"({"name":"value","type":"number","labels":{"name":"a.b","dc":"x\u00e9"}}]},)"
    R"("data":{"values":[[1766275200000,1766275260500,1766275320000],)"
    R"([1e+21,null,0.1000000000000000055511151231257827]]}})";

TEST(FramePrint, TableShowsNamesTimesAndNumbersAsWritten) {
  EXPECT_EQ(table(kFrame, 20),
            "frame a.b\n"
            "time (time)              | value {name=a.b, dc=x\u00e9} (number)   \n"
            "2025-12-21T00:00:00Z     | 1e+21                               \n"
            "2025-12-21T00:01:00.500Z | null                                \n"
            "2025-12-21T00:02:00Z     | 0.1000000000000000055511151231257827\n");
  EXPECT_EQ(table(kFrame, 1),
            "frame a.b\n"
            "time (time)          | value {name=a.b, dc=x\u00e9} (number)\n"
            "2025-12-21T00:00:00Z | 1e+21                            \n"
            "... 2 more rows\n");
}

TEST(FramePrint, FrameThatIsNotJsonIsShownAsItCameAndNotDrawn) {
  const std::string frame(kFrame);
  const std::string cases[] = {
      frame.substr(0, frame.size() / 2),
      frame + " {}",
      std::string(100000, '[') + std::string(100000, ']'),
      std::string(R"({"schema":)") + std::string(70, '[') + std::string(70, ']') + "}",
      // A number out of the grammar, a raw control byte, a lone surrogate, a byte that is not
      // UTF-8, an escape that does not exist.
      R"({"data":{"values":[[1,2],[1.2.3,4]]}})",
      "{\"schema\":{\"name\":\"a\x01\"},\"data\":{\"values\":[[1,2],[3,4]]}}",
      R"({"schema":{"name":"\ud800"},"data":{"values":[[1,2],[3,4]]}})",
      "{\"schema\":{\"name\":\"\xff\"},\"data\":{\"values\":[[1,2],[3,4]]}}",
      R"({"schema":{"name":"\q"},"data":{"values":[[1,2],[3,4]]}})",
  };
  for (const std::string& c : cases) {
    EXPECT_EQ(table(c, 20), c + "\n") << c.substr(0, 80);
    EXPECT_EQ(chart(c), "") << c.substr(0, 80);
  }
  EXPECT_THAT(chart(kFrame), ::testing::HasSubstr("\u2588"));
}

}  // namespace
}  // namespace cvhost
