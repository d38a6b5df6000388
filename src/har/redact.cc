/*
 * Prepares headers, query parameters, cookies and URLs for the archive by putting a fixed marker
 * in place of listed values. Header and parameter names are looked up in two constant lists
 * through one helper, while the cookie functions replace every value they report. QueryPairs and
 * RedactURL present the same query in decoded and raw form, and both ask IsRedactedQueryParameter
 * so that they agree on what is hidden. Nothing here keeps state.
 */
#include "har/redact.h"

#include <algorithm>
#include <array>
#include <optional>

#include "core/strings.h"
#include "core/url.h"

namespace cv::har {

namespace {

// Entries must be lower case, since only the name looked up is lowered. The array size must match
// the number of names: a spare slot would be an empty string and match an empty name.
constexpr std::array<std::string_view, 5> kHeaderNames = {"authorization", "proxy-authorization",
                                                          "cookie", "set-cookie", "x-api-key"};
constexpr std::array<std::string_view, 9> kQueryNames = {
    "api_key", "apikey",    "api-key",         "access_token", "token",
    "sig",     "signature", "x-amz-signature", "key"};

template <size_t N>
bool listed(const std::array<std::string_view, N>& names, std::string_view name) {
  const std::string lower = ToLower(name);
  return std::find(names.begin(), names.end(), lower) != names.end();
}

bool isTokenChar(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool validCookieName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return isTokenChar(static_cast<unsigned char>(c));
  });
}

bool validCookieValue(std::string_view v) {
  // One pair of enclosing quotes is allowed and removed first, so "abc" in quotes passes while a
  // quote in the middle fails. A lone quote is too short to be a pair and fails as well. Spaces
  // and commas are accepted.
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  return std::all_of(v.begin(), v.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\';
  });
}

std::string_view trimSpaces(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The name of a "name=value" cookie pair, or nullopt when the pair is not a valid cookie.
std::optional<std::string_view> cookieName(std::string_view pair, bool need_equals) {
  pair = trimSpaces(pair);
  const size_t eq = pair.find('=');
  // A bare word such as "flag" counts as a cookie with an empty value in a request, but is
  // rejected in a Set-Cookie line.
  if (eq == std::string_view::npos && need_equals) return std::nullopt;
  const std::string_view name = trimSpaces(pair.substr(0, eq));
  const std::string_view value = eq == std::string_view::npos ? "" : pair.substr(eq + 1);
  if (!validCookieName(name) || !validCookieValue(value)) return std::nullopt;
  return name;
}

}  // namespace

bool IsRedactedHeader(std::string_view name) {
  return listed(kHeaderNames, name);
}

bool IsRedactedQueryParameter(std::string_view name) {
  return listed(kQueryNames, name);
}

std::vector<NameValue> HeaderPairs(const httpclient::Header& header) {
  std::vector<NameValue> out;
  for (const auto& [name, values] : header.All()) {
    // Decided once per name, so a header with several values has all of them replaced or none.
    const bool secret = IsRedactedHeader(name);
    for (const std::string& v : values) out.push_back({name, secret ? std::string(kRedacted) : v});
  }
  return out;
}

std::vector<NameValue> QueryPairs(std::string_view url) {
  std::vector<NameValue> out;
  for (auto& [name, value] : url::ParseQueryPairs(url::QueryOf(url))) {
    // The name is compared after decoding, so "api%5Fkey" is recognised as "api_key".
    if (IsRedactedQueryParameter(name)) value = kRedacted;
    out.push_back({std::move(name), std::move(value)});
  }
  return out;
}

std::vector<NameValue> RequestCookies(const httpclient::Header& header) {
  std::vector<NameValue> out;
  const auto* lines = header.Values("Cookie");
  if (lines == nullptr) return out;
  for (const std::string& line : *lines) {
    // "a=1; b=2" gives the names a and b. The empty piece after a trailing semicolon has no valid
    // name and is skipped.
    for (std::string_view pair : Split(line, ";")) {
      if (auto name = cookieName(pair, /*need_equals=*/false))
        out.push_back({std::string(*name), std::string(kRedacted)});
    }
  }
  return out;
}

std::vector<NameValue> ResponseCookies(const httpclient::Header& header) {
  std::vector<NameValue> out;
  const auto* lines = header.Values("Set-Cookie");
  if (lines == nullptr) return out;
  for (const std::string& line : *lines) {
    // Only the text before the first semicolon is the cookie; attributes such as Path are not
    // reported. Without a semicolon the whole line is taken.
    const std::string_view first = std::string_view(line).substr(0, line.find(';'));
    if (auto name = cookieName(first, /*need_equals=*/true))
      out.push_back({std::string(*name), std::string(kRedacted)});
  }
  return out;
}

std::string RedactURL(std::string_view url) {
  std::string out;
  out.reserve(url.size());
  size_t pos = 0;
  if (const auto password = url::FindPassword(url)) {
    out.append(url.substr(0, password->first)).append(kRedacted);
    // Copying resumes behind the password, and the searches below start there too, so the
    // password's own characters cannot be taken for the start of a query or fragment.
    pos = password->second;
  }
  const size_t q = url.find('?', pos);
  const size_t fragment = url.find('#', pos);
  // A question mark after '#' belongs to the fragment, so such a URL has no query to edit.
  if (q == std::string_view::npos || (fragment != std::string_view::npos && fragment < q)) {
    out.append(url.substr(pos));
    return out;
  }
  out.append(url.substr(pos, q + 1 - pos));
  const size_t query_end = fragment == std::string_view::npos ? url.size() : fragment;
  bool first = true;
  for (std::string_view pair : Split(url.substr(q + 1, query_end - q - 1), "&")) {
    if (!first) out += '&';
    first = false;
    const size_t eq = pair.find('=');
    auto name = url::QueryUnescape(pair.substr(0, eq));
    if (name && IsRedactedQueryParameter(*name)) {
      // The name is written as it was spelled, not as decoded. A listed name without '=' gains
      // one: "?key" becomes "?key=REDACTED".
      out.append(pair.substr(0, eq)).append("=").append(kRedacted);
    } else {
      out.append(pair);
    }
  }
  out.append(url.substr(query_end));
  return out;
}

}  // namespace cv::har
