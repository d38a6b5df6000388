// The readable message of a failed Graphite answer. graphite-web answers an exception with a 500
// whose body is an HTML page; the message is its visible text. Pure functions; any thread. The
// page comes from outside: reading it is linear in its size and stops when the call ends.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"

namespace graphite {

// The longest message kept, as much as a log line keeps of a body; beyond it the message is cut
// and ends with "... [cut, <full size> bytes in all]".
inline constexpr size_t kMaxGraphiteErrorBytes = 4096;

// A 500 whose body starts with "<body" gives the page's text tokens, trimmed, non-empty ones
// only, each decoded once more and ended by a newline, the whole then trimmed. Anything else gives
// the body unchanged. Either is then cut to kMaxGraphiteErrorBytes. When ctx ends first, the
// message is what was read of the page by then.
std::string ParseGraphiteError(const cv::Context& ctx, int status_code, std::string_view body);

// The text tokens of an HTML fragment in document order, character references decoded (the
// contents of script and style elements are kept as they are). Tags, comments, doctypes and
// attribute values give nothing.
std::vector<std::string> HtmlTextTokens(std::string_view html);

// Decodes the character references of HTML text: named (longest match, with or without ';'),
// decimal and hexadecimal, as an HTML tokenizer does in text.
std::string UnescapeHtml(std::string_view text);

}  // namespace graphite
