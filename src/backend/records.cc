/*
 * Implements the behaviour behind the plain records: time arithmetic, user agent text, header
 * access, enum names and a JSON check. An Instant is whole seconds plus a nanosecond part that is
 * never negative, so conversions and operators borrow or carry a second to get back to that form.
 * Header reads first build a map keyed by canonical name, whereas setting and deleting work on the
 * stored map and its original keys. The optional header wrapper forwards to the same free
 * functions. Bad user agents and bad initial data come back as errors in a Result, and no function
 * keeps state between calls.
 */
#include "backend/records.h"

#include <simdjson.h>

#include <fmt/format.h>

#include "core/strings.h"

namespace cv::backend {

namespace {

constexpr std::string_view kSettingsGroup = "corvane-plugin-sdk";

// Plain ASCII ranges keep the result independent of the locale and accept negative char values,
// which the <cctype> functions do not.
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}
bool isAsciiAlnum(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Consumes a non-empty run of characters matching `pred`; returns its length (0: no match).
template <class Pred>
size_t run(std::string_view s, size_t pos, Pred pred) {
  // The bound is tested before the character is read, so pos may equal s.size(); the result is
  // then 0.
  size_t end = pos;
  while (end < s.size() && pred(s[end])) ++end;
  return end - pos;
}

}  // namespace

constexpr int64_t kNanosPerSecond = 1'000'000'000;
constexpr int64_t kNanosPerMilli = 1'000'000;

// Two int64 values overflow only when they share a sign, so the sign of b alone tells which end
// was passed.
int64_t saturatedSum(int64_t a, int64_t b) {
  int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b < 0 ? INT64_MIN : INT64_MAX;
}

// For -1 ms the division gives 0 s and a rest of -1, which becomes -1 s and 999 ms, stored as
// 999,000,000 ns.
Instant InstantFromMillis(int64_t ms) {
  // Floor division, so that the nanoseconds part stays positive before 1970.
  int64_t seconds = ms / 1000;
  int64_t rest = ms % 1000;
  if (rest < 0) {
    rest += 1000;
    --seconds;
  }
  return Instant::FromUnix(seconds, uint32_t(rest * kNanosPerMilli));
}

int64_t MillisFromInstant(Instant t) {
  return t.UnixMillis();
}

std::chrono::nanoseconds DurationFromMillis(int64_t ms) {
  int64_t ns = 0;
  // The factor is positive, so on overflow the sign of ms picks the end to clamp to.
  if (__builtin_mul_overflow(ms, kNanosPerMilli, &ns)) ns = ms < 0 ? INT64_MIN : INT64_MAX;
  return std::chrono::nanoseconds(ns);
}

// Half a millisecond before the epoch is stored as -1 s plus 999,500,000 ns: -1000 + 999 gives -1,
// and the 500,000 ns left over raise it to 0.
int64_t Instant::UnixMillis() const {
  int64_t ms = 0;
  if (__builtin_mul_overflow(seconds_, int64_t{1000}, &ms))
    return seconds_ < 0 ? INT64_MIN : INT64_MAX;
  ms = saturatedSum(ms, nanos_ / kNanosPerMilli);
  // The sum is the floor; before the epoch, a part of a millisecond left over rounds up to zero.
  if (ms < 0 && nanos_ % kNanosPerMilli != 0) ++ms;
  return ms;
}

// Division truncates toward zero, so both parts of d share its sign and one carry or borrow is
// enough. Adding -0.5 s to 0.2 s gives -300,000,000 ns, which becomes 700,000,000 ns with one
// second borrowed: -1 s + 0.7 s = -0.3 s.
Instant& Instant::operator+=(std::chrono::nanoseconds d) {
  int64_t add_seconds = d.count() / kNanosPerSecond;
  int64_t add_nanos = d.count() % kNanosPerSecond;
  int64_t nanos = int64_t(nanos_) + add_nanos;  // within (-1s, 2s)
  if (nanos < 0) {
    nanos += kNanosPerSecond;
    --add_seconds;
  } else if (nanos >= kNanosPerSecond) {
    nanos -= kNanosPerSecond;
    ++add_seconds;
  }
  int64_t seconds = 0;
  // Both fields are written only after this check, so the saturated results are the very first and
  // very last nanosecond the type can hold, not a mix of old and new parts.
  if (__builtin_add_overflow(seconds_, add_seconds, &seconds)) {
    *this = add_seconds < 0 ? FromUnix(INT64_MIN, 0)
                            : FromUnix(INT64_MAX, uint32_t(kNanosPerSecond - 1));
    return *this;
  }
  seconds_ = seconds;
  nanos_ = uint32_t(nanos);
  return *this;
}

Instant& Instant::operator-=(std::chrono::nanoseconds d) {
  if (d == std::chrono::nanoseconds::min()) {  // its negation does not exist: subtract in two steps
    *this -= std::chrono::nanoseconds::max();
    return *this -= std::chrono::nanoseconds(1);
  }
  return *this += -d;
}

std::chrono::nanoseconds operator-(Instant a, Instant b) {
  // The seconds' difference may itself overflow (it fits an __int128); saturate where it would.
  const __int128 ns =
      (__int128(a.seconds_) - b.seconds_) * kNanosPerSecond + (int64_t(a.nanos_) - b.nanos_);
  // The range is checked while the value is still 128 bits wide; narrowing first would lose the
  // overflow.
  if (ns > INT64_MAX) return std::chrono::nanoseconds::max();
  if (ns < INT64_MIN) return std::chrono::nanoseconds::min();
  return std::chrono::nanoseconds(int64_t(ns));
}

GroupVersionKind AppInstanceSettings::GVK() const {
  return {std::string(kSettingsGroup), APIVersion, "AppInstanceSettings"};
}

GroupVersionKind DataSourceInstanceSettings::GVK() const {
  return {std::string(kSettingsGroup), APIVersion, "DataSourceInstanceSettings"};
}

// The Unknown flag is not part of the text: the default agent prints as "Corvane/0.0.0 (unknown;
// unknown)", and parsing that gives a record with the flag false.
std::string UserAgent::String() const {
  return fmt::format("Corvane/{} ({}; {})", CorvaneVersion, OS, Arch);
}

UserAgent UserAgent::Default() {
  return {"0.0.0", "unknown", "unknown", true};
}

// Moves pos through the text one piece at a time and returns at the first mismatch. In
// "Corvane/10.2.0-pre (linux; amd64)" the version starts at 8, the digits end at 14 and the suffix
// at 18; the names are then read from 20 and 27.
Result<UserAgent> ParseUserAgent(std::string_view text) {
  auto invalid = [] {
    return Unexpected(NewError("invalid user agent format"));
  };
  constexpr std::string_view kPrefix = "Corvane/";
  if (!HasPrefix(text, kPrefix)) return invalid();
  size_t pos = kPrefix.size();
  const size_t version_start = pos;
  for (int part = 0; part < 3; ++part) {
    if (part > 0) {
      if (pos >= text.size() || text[pos] != '.') return invalid();
      ++pos;
    }
    const size_t n = run(text, pos, isDigit);
    if (n == 0) return invalid();
    pos += n;
  }
  // An optional suffix such as "-pre" runs up to the first white space.
  pos += run(text, pos, [](char c) { return !isSpace(c); });
  const std::string_view version = text.substr(version_start, pos - version_start);
  // pos never exceeds text.size(), so substr cannot throw; on text that ends early it yields a
  // shorter piece that fails the comparison.
  if (text.substr(pos, 2) != " (") return invalid();
  pos += 2;
  const size_t os_len = run(text, pos, isAsciiAlnum);
  if (os_len == 0) return invalid();
  const std::string_view os = text.substr(pos, os_len);
  pos += os_len;
  if (text.substr(pos, 2) != "; ") return invalid();
  pos += 2;
  const size_t arch_len = run(text, pos, isAsciiAlnum);
  if (arch_len == 0) return invalid();
  const std::string_view arch = text.substr(pos, arch_len);
  pos += arch_len;
  // Compares the whole remainder, so anything after the closing parenthesis is rejected too.
  if (text.substr(pos) != ")") return invalid();
  return UserAgent{std::string(version), std::string(os), std::string(arch), false};
}

// ---- headers ----

namespace {
constexpr std::string_view kHTTPHeaderPrefix = "http_";

bool isOwnNameHeader(const std::string& canonical) {
  return canonical == "Authorization" || canonical == "X-Id-Token" || canonical == "Cookie";
}
}  // namespace

// Keys that are neither prefixed nor one of the three own-name headers are left out. Assignment
// replaces, so when two keys give the same name the later in map order wins: "http_Cookie" sorts
// after "Cookie" and overrides it.
HttpHeaders GetHTTPHeaders(const StringHeaderMap& headers) {
  HttpHeaders out;
  for (const auto& [key, value] : headers) {
    std::string canonical = CanonicalHeaderKey(key);
    if (isOwnNameHeader(canonical)) out[canonical] = {value};
    if (HasPrefix(key, kHTTPHeaderPrefix)) {
      out[CanonicalHeaderKey(std::string_view(key).substr(kHTTPHeaderPrefix.size()))] = {value};
    }
  }
  return out;
}

std::string GetHTTPHeader(const StringHeaderMap& headers, std::string_view name) {
  const HttpHeaders all = GetHTTPHeaders(headers);
  auto it = all.find(CanonicalHeaderKey(name));
  // An absent header and one with an empty value both read as an empty string.
  return it == all.end() || it->second.empty() ? std::string() : it->second.front();
}

void SetHTTPHeader(StringHeaderMap& headers, std::string_view name, std::string_view value) {
  // The name is stored as given behind the prefix; canonical form is applied when reading and
  // deleting.
  headers[std::string(kHTTPHeaderPrefix) + std::string(name)] = std::string(value);
}

// Stored keys may have any letter case and may lack the prefix, so each is canonicalised and
// compared with both forms instead of being looked up directly.
void DeleteHTTPHeader(StringHeaderMap& headers, std::string_view name) {
  const std::string plain = CanonicalHeaderKey(name);
  const std::string prefixed =
      CanonicalHeaderKey(std::string(kHTTPHeaderPrefix) + std::string(name));
  for (auto it = headers.begin(); it != headers.end(); ++it) {
    const std::string key = CanonicalHeaderKey(it->first);
    if (key == plain || key == prefixed) {
      // Erasing invalidates the iterator, so the loop must not advance it afterwards.
      headers.erase(it);
      return;
    }
  }
}

HttpHeaders GetHTTPHeaders(const ListHeaderMap& headers) {
  HttpHeaders out;
  for (const auto& [key, values] : headers) {
    // Spellings that differ only in case share one entry, with values appended in map order: "X-A"
    // {1} and "x-a" {2} give {1, 2}. A key with no values still creates an entry, which is why
    // GetHTTPHeader tests for an empty list before taking the front.
    auto& dst = out[CanonicalHeaderKey(key)];
    dst.insert(dst.end(), values.begin(), values.end());
  }
  return out;
}

std::string GetHTTPHeader(const ListHeaderMap& headers, std::string_view name) {
  const HttpHeaders all = GetHTTPHeaders(headers);
  auto it = all.find(CanonicalHeaderKey(name));
  return it == all.end() || it->second.empty() ? std::string() : it->second.front();
}

void SetHTTPHeader(ListHeaderMap& headers, std::string_view name, std::string_view value) {
  // Replaces the full value list under this exact key with a single value.
  headers[std::string(name)] = {std::string(value)};
}

void DeleteHTTPHeader(ListHeaderMap& headers, std::string_view name) {
  const std::string wanted = CanonicalHeaderKey(name);
  for (auto it = headers.begin(); it != headers.end(); ++it) {
    if (CanonicalHeaderKey(it->first) == wanted) {
      headers.erase(it);
      return;
    }
  }
}

HttpHeaders OptionalHeaderAccess::GetHTTPHeaders() const {
  // The backend:: qualifier is needed because the member functions of the same name hide the free
  // ones.
  return Headers ? backend::GetHTTPHeaders(*Headers) : HttpHeaders();
}

std::string OptionalHeaderAccess::GetHTTPHeader(std::string_view name) const {
  return Headers ? backend::GetHTTPHeader(*Headers, name) : std::string();
}

void OptionalHeaderAccess::SetHTTPHeader(std::string_view name, std::string_view value) {
  // Only setting creates the map; reads and deletes leave an absent one absent, and deleting the
  // last header leaves an empty map, not an absent one.
  if (!Headers) Headers.emplace();
  backend::SetHTTPHeader(*Headers, name, value);
}

void OptionalHeaderAccess::DeleteHTTPHeader(std::string_view name) {
  if (Headers) backend::DeleteHTTPHeader(*Headers, name);
}

// ---- enums and small records ----

std::string HealthStatusString(HealthStatus s) {
  switch (s) {
    case HealthStatus::Unknown:
      return "UNKNOWN";
    case HealthStatus::Ok:
      return "OK";
    case HealthStatus::Error:
      return "ERROR";
  }
  // An enum with a fixed underlying type can hold numbers without an enumerator; they skip the
  // switch and land here, so 7 gives "7".
  return std::to_string(static_cast<int>(s));
}

std::string AdmissionRequestOperationString(AdmissionRequestOperation op) {
  switch (op) {
    case AdmissionRequestOperation::Create:
      return "CREATE";
    case AdmissionRequestOperation::Update:
      return "UPDATE";
    case AdmissionRequestOperation::Delete:
      return "DELETE";
  }
  return std::to_string(static_cast<int32_t>(op));
}

bool IsValidJSON(std::string_view text) {
  simdjson::dom::parser parser;
  // simdjson reads in blocks past the end of its input, so the text is copied into a buffer with
  // the padding it needs. Empty text fails to parse and counts as invalid.
  simdjson::padded_string padded(text);
  return parser.parse(padded).error() == simdjson::SUCCESS;
}

// The InitialData constructor checks nothing, so validation happens here, before the move empties
// json. The text itself is kept as given, not reformatted.
Result<InitialData> NewInitialData(std::string json) {
  if (!IsValidJSON(json)) return Unexpected(NewError("invalid JSON data"));
  return InitialData(std::move(json));
}

}  // namespace cv::backend
