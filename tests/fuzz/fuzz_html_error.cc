// Hostile error pages for the reader of Graphite's HTML errors: any bytes must give a message,
// never a crash or a sanitizer report; the message stays within its cut, and a page that is
// UTF-8 gives a message that is UTF-8 (references decode to whole characters, cuts fall between
// them).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/strings.h"
#include "graphite/graphite_error.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const bool utf8 = cv::ValidUtf8(input);
  const std::string page = "<body>" + std::string(input);
  const std::string message = graphite::ParseGraphiteError(cv::Context::Background(), 500, page);
  // The cut keeps at most the limit and appends a note of some thirty bytes.
  if (message.size() > graphite::kMaxGraphiteErrorBytes + 64) std::abort();
  if (utf8 && !cv::ValidUtf8(message)) std::abort();
  for (const std::string& token : graphite::HtmlTextTokens(input))
    if (utf8 && !cv::ValidUtf8(token)) std::abort();
  if (utf8 && !cv::ValidUtf8(graphite::UnescapeHtml(input))) std::abort();
  return 0;
}
