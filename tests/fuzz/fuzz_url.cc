// Hostile text for the URL module: the parser of configured and resource URLs, the transport's
// absolute-URL parser and redirect resolution, the escapes of paths, queries and forms, path
// cleaning, and password redaction. Beyond not crashing: what a parser writes back parses again
// to itself, both parsers send a URL to the same host and port, every escape comes back from its
// unescape, and no redacted text still holds the password.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/strings.h"
#include "core/url.h"

namespace {

using namespace cv::url;

void check(bool ok) {
  if (!ok) std::abort();
}

// Host and port of a host text with its port ("h:80", "[::1]:80").
std::pair<std::string_view, std::string_view> splitHostPort(std::string_view host) {
  if (host.starts_with("[")) {
    const size_t close = host.rfind(']');
    const std::string_view rest = host.substr(close + 1);
    return {host.substr(1, close - 1), rest.empty() ? rest : rest.substr(1)};
  }
  const size_t colon = host.rfind(':');
  if (colon == std::string_view::npos) return {host, {}};
  return {host.substr(0, colon), host.substr(colon + 1)};
}

// The redacted URL parses as the URL did, with the mask in place of the password.
template <class Parse>
void checkRedacted(std::string_view url, std::string_view userinfo, Parse parse) {
  const std::string redacted = RedactPassword(url, kPasswordMask);
  check(RedactPassword(redacted, kPasswordMask) == redacted);
  auto r = parse(redacted);
  check(r.has_value());
  const size_t colon = userinfo.find(':');
  if (colon == std::string_view::npos) {
    check(redacted == url);
  } else {
    check(r->userinfo == std::string(userinfo.substr(0, colon + 1)) + std::string(kPasswordMask));
  }
}

// The escapes against their unescapes, and the two unescapes against each other: they differ in
// '+' alone.
void checkEscapes(std::string_view input) {
  check(QueryUnescape(QueryEscape(input)) == std::string(input));
  check(PathUnescape(Escape(input, Encoding::kPath)) == std::string(input));
  const auto form = QueryUnescape(input);
  const auto path = PathUnescape(input);
  check(form.has_value() == path.has_value());
  if (input.find('+') == std::string_view::npos) check(form == path);

  const Values values = ParseQuery(input);
  check(ParseQuery(EncodeValues(values)) == values);

  const std::string clean = CleanPath(input);
  check(CleanPath(clean) == clean);
}

// Whatever the text, the redaction masks exactly the bytes that FindPassword names.
void checkMask(std::string_view input) {
  const auto password = FindPassword(input);
  const std::string redacted = RedactPassword(input, "REDACTED");
  if (!password) {
    check(redacted == input);
    return;
  }
  check(password->first <= password->second && password->second <= input.size());
  check(redacted == std::string(input.substr(0, password->first)) + "REDACTED" +
                        std::string(input.substr(password->second)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  checkEscapes(input);
  checkMask(input);

  if (auto u = ParseURL(input)) {
    const std::string once = u->String();
    auto again = ParseURL(once);
    check(again.has_value());
    check(again->String() == once);
    check(PathUnescape(u->path).has_value());
    if (u->has_authority) checkRedacted(once, u->userinfo, ParseURL);
    if ((u->scheme == "http" || u->scheme == "https") && u->has_authority) {
      if (auto a = ParseAbsoluteURL(once)) {
        const auto [host, port] = splitHostPort(u->host);
        check(a->host == host && a->port == port);
      }
    }
  } else {
    check(u.error().Text().starts_with("parse " + cv::Quote(RedactPassword(input, kPasswordMask)) +
                                       ": "));
  }

  if (auto a = ParseAbsoluteURL(input)) {
    const std::string once = a->String();
    auto again = ParseAbsoluteURL(once);
    check(again.has_value() && again->String() == once);
    checkRedacted(once, a->userinfo, ParseAbsoluteURL);
    // A Location of a redirect, seen from a fixed base, and from the input as the base.
    static const auto base = ParseAbsoluteURL("http://user:pw@graphite:8080/a/b?c=d#e");
    if (auto to = ResolveReference(*base, input)) (void)to->String();
    if (auto to = ResolveReference(*a, "../x/./y?z#w")) (void)to->String();
  }
  return 0;
}
