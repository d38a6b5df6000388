// What the archive keeps of an exchange's headers, query parameters, cookies and URL, with the
// values of secrets replaced by "REDACTED" before anything is stored. Names are compared after
// lower-casing them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "har/document.h"
#include "httpclient/http.h"

namespace cv::har {

inline constexpr std::string_view kRedacted = "REDACTED";

// authorization, proxy-authorization, cookie, set-cookie, x-api-key.
bool IsRedactedHeader(std::string_view name);
// api_key, apikey, api-key, access_token, token, sig, signature, x-amz-signature, key.
bool IsRedactedQueryParameter(std::string_view name);

// One pair per header value, in the header map's (canonical, sorted) order.
std::vector<NameValue> HeaderPairs(const httpclient::Header& header);
// One pair per parameter of the URL's query, in the URL's order, names and values decoded as a
// form; a pair that does not decode (a bad escape, a semicolon) is left out.
std::vector<NameValue> QueryPairs(std::string_view url);
// Every cookie of the request's Cookie headers, each value replaced.
std::vector<NameValue> RequestCookies(const httpclient::Header& header);
// Every cookie set by the response's Set-Cookie headers, each value replaced.
std::vector<NameValue> ResponseCookies(const httpclient::Header& header);

// The URL with the values of the listed query parameters and any user-info password replaced;
// everything else byte for byte as given.
std::string RedactURL(std::string_view url);

}  // namespace cv::har
