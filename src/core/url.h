// URLs in one place, as the host, the data-source settings, Graphite and the archive write them:
// parsing with the rules and error texts of Go's net/url (the settings and resource calls were
// written for it), the quick parse of the absolute URLs that every request takes, percent-encoding
// of paths, queries and forms, lexical path cleaning, and the redaction of passwords before a URL
// goes into an error text, a log line, a span or a stored file. Pure functions; any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace cv::url {

// What error texts, log lines and spans show in place of a password.
inline constexpr std::string_view kPasswordMask = "***";

// A reference as Go's url.URL holds it.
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
// password masked) for control characters, a missing scheme before ':', a first path segment
// holding ':' in a URL without scheme, an unclosed '[' in the host, a port that is not decimal, a
// host holding a character that no host name may hold (a blank, for one), or an invalid percent
// escape.
[[nodiscard]] Result<URL> ParseURL(std::string_view text);

// The pieces of an absolute URL that a transport needs: scheme, host and port for pooling and
// proxy choice, and the rest for reference resolution of redirects.
struct AbsoluteURL {
  std::string scheme;    // lower case
  std::string userinfo;  // without '@'
  std::string host;      // without brackets for IPv6
  std::string port;      // as written; may be empty
  std::string path;      // may be empty
  std::string query;     // without '?'; may be empty
  bool has_query = false;
  std::string fragment;

  // The port written or the scheme's default ("80", "443").
  std::string PortOrDefault() const;
  // host:port with brackets around IPv6 literals.
  std::string HostPort() const;
  std::string String() const;
};

// "scheme://host..." only, checked no further than String() needs to name the same host again;
// nullopt otherwise.
[[nodiscard]] std::optional<AbsoluteURL> ParseAbsoluteURL(std::string_view url);
// The target of `ref` (a Location value) seen from `base` (RFC 3986 section 5.2).
[[nodiscard]] std::optional<AbsoluteURL> ResolveReference(const AbsoluteURL& base,
                                                          std::string_view ref);

// "localhost" in any case, 127.0.0.0/8 and ::1.
bool IsLoopbackHost(std::string_view host);

// Where a text is going, which decides the bytes that stay as they are; every other byte becomes
// %XX with upper-case digits.
enum class Encoding {
  kQueryComponent,  // Go's QueryEscape: letters, digits and -_.~ kept, a blank as '+'
  kPath,            // Go's escaped path: also $&+,/:;=@ kept
  kEncodedPath,     // a path as written: also !'()*[] and '%' kept, so its escapes stay
};
std::string Escape(std::string_view s, Encoding encoding);
inline std::string QueryEscape(std::string_view s) {
  return Escape(s, Encoding::kQueryComponent);
}
// Go's QueryUnescape: '+' is a blank; nullopt for a '%' without two hex digits.
std::optional<std::string> QueryUnescape(std::string_view s);
// Go's PathUnescape: '+' stays; nullopt for a '%' without two hex digits.
std::optional<std::string> PathUnescape(std::string_view s);

// A URL value set: keys to their values in insertion order; encoded with the keys ascending.
using Values = std::map<std::string, std::vector<std::string>>;
using QueryPair = std::pair<std::string, std::string>;

// The pairs of a query string in their order, names and values decoded as a form; pairs holding
// ';' or an invalid escape are dropped, as Go's ParseQuery drops them.
std::vector<QueryPair> ParseQueryPairs(std::string_view query);
Values ParseQuery(std::string_view query);
// key=value pairs joined by '&', keys ascending, values in order, each part form-encoded.
std::string EncodeValues(const Values& values);
// The query part of a URL text: after the first '?', before any '#'; empty without one.
std::string_view QueryOf(std::string_view url);

// Lexical cleaning as Go's path.Clean: duplicate slashes removed, "." and ".." resolved, no
// trailing slash; "." for an empty result.
std::string CleanPath(std::string_view path);
// The non-empty elements joined with slashes, then cleaned; "" when all are empty.
std::string JoinPath(std::string_view a, std::string_view b);

// Offsets [first, last) of the password in the user-info of `url`, or nullopt when it has none.
// The authority follows the first "://" (or a leading "//"); text that does not parse is searched
// as well, so that a broken URL can be quoted in its error.
std::optional<std::pair<size_t, size_t>> FindPassword(std::string_view url);
// `url` with its password replaced by `mask` ("http://user:***@host/"), the rest byte for byte;
// a text without a password comes back unchanged.
std::string RedactPassword(std::string_view url, std::string_view mask);

}  // namespace cv::url
