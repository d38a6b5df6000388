// URLs as the host and the data-source settings write them: parsing with the rules and error texts
// of Go's net/url (the settings and resource calls were written for it), and the redaction of
// passwords before a URL goes into an error text, a log line or a span. Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace cv::httpclient {

struct URL {
  std::string scheme;    // lower case
  std::string opaque;    // the rest of "scheme:opaque" URLs, without "//"
  std::string userinfo;  // as written, without '@'
  bool has_authority = false;
  std::string host;  // with its port, as written
  // Escaped form: as written, with the bytes that may not appear in a path (a blank, non-ASCII
  // bytes, quotes...) percent-encoded, so that String() is always a URL that a peer accepts.
  std::string path;
  std::string raw_query;
  bool force_query = false;  // a '?' with nothing after it
  std::string fragment;
  bool has_fragment = false;

  std::string String() const;
};

// Absolute or relative references. Fails with `parse "<text>": <reason>` (the text with its
// password redacted) for control characters, a missing scheme before ':', a first path segment
// holding ':' in a URL without scheme, an unclosed '[' in the host, a port that is not decimal, a
// host holding a character that no host name may hold (a blank, for one), or an invalid percent
// escape.
[[nodiscard]] Result<URL> ParseURL(std::string_view text);

// `url` with the password of its user-info replaced by "***" ("http://user:***@host/"), the rest
// byte for byte; a text without a password comes back unchanged. Works on text that does not
// parse as well, so that a broken URL can be quoted in its error.
[[nodiscard]] std::string RedactURLPassword(std::string_view url);

}  // namespace cv::httpclient
