// The readable message of a failed Graphite answer. graphite-web answers an exception with a 500
// whose body is an HTML page; the message is its visible text. Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace graphite {

// A 500 whose body starts with "<body" gives the page's text tokens, trimmed, non-empty ones
// only, each decoded once more and ended by a newline, the whole then trimmed. Anything else gives
// the body unchanged.
std::string ParseGraphiteError(int status_code, std::string_view body);

// The text tokens of an HTML fragment in document order, character references decoded (the
// contents of script and style elements are kept as they are). Tags, comments, doctypes and
// attribute values give nothing.
std::vector<std::string> HtmlTextTokens(std::string_view html);

// Decodes the character references of HTML text: named (longest match, with or without ';'),
// decimal and hexadecimal, as an HTML tokenizer does in text.
std::string UnescapeHtml(std::string_view text);

}  // namespace graphite
