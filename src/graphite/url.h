// URL handling of the requests to Graphite: lexical path joins and cleaning, and the form encoding
// of query strings and bodies. Pure functions; any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "httpclient/url.h"

namespace graphite {

// A URL value set: keys to their values in insertion order; encoded with the keys ascending.
using Values = std::map<std::string, std::vector<std::string>>;

// The configured URL is parsed as the host's URLs are, by the client's parser.
using Url = cv::httpclient::URL;
using cv::httpclient::ParseURL;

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
