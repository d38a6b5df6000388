// Text helpers shared by every module: header-name canonicalisation, Go-compatible quoting and
// number/duration text.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cv {

// "content-type" -> "Content-Type". Names holding a space or another byte that is not a token
// character are returned unchanged (as the host's HTTP library does).
std::string CanonicalHeaderKey(std::string_view name);

// Double-quoted with Go's %q escapes (\a \b \f \n \r \t \v \\ \", \xNN for invalid bytes, \u/\U for
// non-printable runes).
std::string Quote(std::string_view s);

// Go's Duration text: "0s", "1.5ms", "250µs", "1h2m3.5s", "2m0s".
std::string FormatDuration(std::chrono::nanoseconds d);

// Go's %v of a float64 ('g' with the shortest representation, exponent form from 1e6 on and below
// 1e-4: "1e+06", "123456", "1e-05").
std::string FormatFloatG(double v);

// Views into s; an empty separator splits after each UTF-8 sequence.
std::vector<std::string_view> Split(std::string_view s, std::string_view sep);
// Drops leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view s);
// Case mapping and folding of ASCII letters only; other bytes pass unchanged.
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
bool EqualFold(std::string_view a, std::string_view b);
bool HasPrefix(std::string_view s, std::string_view prefix);
bool HasSuffix(std::string_view s, std::string_view suffix);
bool ValidUtf8(std::string_view s);
// Every byte that does not belong to a valid UTF-8 sequence becomes U+FFFD, byte by byte, as the
// JSON writer and the log lines do; valid text is left as it is (and not copied in place).
std::string ToValidUtf8(std::string_view s);
void MakeValidUtf8(std::string& s);
// s when it holds at most max_bytes; otherwise its first max_bytes at most, cut between UTF-8
// sequences, followed by "... [cut, <size of s> bytes in all]".
std::string CutText(std::string_view s, size_t max_bytes);
// 1, t, T, TRUE, true, True and 0, f, F, FALSE, false, False, as flags and settings spell them;
// nullopt for anything else.
std::optional<bool> ParseBool(std::string_view s);

}  // namespace cv
