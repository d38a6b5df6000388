// URL handling of the requests to Graphite: parsing the configured URL, lexical path joins and
// cleaning, and the form encoding of query strings and bodies. Pure functions; any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace graphite {

// A URL value set: keys to their values in insertion order; encoded with the keys ascending.
using Values = std::map<std::string, std::vector<std::string>>;

struct Url {
  std::string scheme;
  std::string opaque;    // the rest of "scheme:opaque" URLs, without "//"
  std::string userinfo;  // as written, without '@'
  bool has_authority = false;
  std::string host;      // with its port, as written
  std::string path;      // escaped form, as written
  std::string raw_query;
  bool force_query = false;  // a '?' with nothing after it
  std::string fragment;
  bool has_fragment = false;

  std::string String() const;
};

// Fails with `parse "<text>": <reason>` for control characters, a missing scheme before ':', an
// unclosed '[' in the host, a port that is not decimal, or an invalid percent escape.
cv::Result<Url> ParseUrl(std::string_view text);

// Lexical cleaning: duplicate slashes removed, "." and ".." resolved, no trailing slash; "." for
// an empty result.
std::string CleanPath(std::string_view path);
// The non-empty elements joined with slashes, then cleaned; "" when all are empty.
std::string JoinPath(std::string_view a, std::string_view b);

// Form encoding of one component: letters, digits and -_.~ kept, space as '+', all else %XX.
std::string QueryEscape(std::string_view s);
// The pairs of a query string; pairs holding ';' or an invalid escape are dropped.
Values ParseQuery(std::string_view query);
// key=value pairs joined by '&', keys ascending, values in order, each part form-encoded.
std::string EncodeValues(const Values& values);

}  // namespace graphite
