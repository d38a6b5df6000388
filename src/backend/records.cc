#include "backend/records.h"

#include <simdjson.h>

#include <fmt/format.h>

#include "core/strings.h"

namespace cv::backend {

namespace {

constexpr std::string_view kSettingsGroup = "corvane-plugin-sdk";

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAsciiAlnum(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Consumes a non-empty run of characters matching `pred`; returns its length (0: no match).
template <class Pred>
size_t run(std::string_view s, size_t pos, Pred pred) {
  size_t end = pos;
  while (end < s.size() && pred(s[end])) ++end;
  return end - pos;
}

}  // namespace

Instant InstantFromMillis(int64_t ms) {
  return Instant(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::milliseconds(ms)));
}

int64_t MillisFromInstant(Instant t) {
  return t.time_since_epoch().count() / 1'000'000;  // integer division truncates toward zero
}

GroupVersionKind AppInstanceSettings::GVK() const {
  return {std::string(kSettingsGroup), APIVersion, "AppInstanceSettings"};
}

GroupVersionKind DataSourceInstanceSettings::GVK() const {
  return {std::string(kSettingsGroup), APIVersion, "DataSourceInstanceSettings"};
}

std::string UserAgent::String() const {
  return fmt::format("Corvane/{} ({}; {})", CorvaneVersion, OS, Arch);
}

UserAgent UserAgent::Default() { return {"0.0.0", "unknown", "unknown", true}; }

Result<UserAgent> ParseUserAgent(std::string_view text) {
  auto invalid = [] { return Unexpected(NewError("invalid user agent format")); };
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
  return it == all.end() || it->second.empty() ? std::string() : it->second.front();
}

void SetHTTPHeader(StringHeaderMap& headers, std::string_view name, std::string_view value) {
  headers[std::string(kHTTPHeaderPrefix) + std::string(name)] = std::string(value);
}

void DeleteHTTPHeader(StringHeaderMap& headers, std::string_view name) {
  const std::string plain = CanonicalHeaderKey(name);
  const std::string prefixed =
      CanonicalHeaderKey(std::string(kHTTPHeaderPrefix) + std::string(name));
  for (auto it = headers.begin(); it != headers.end(); ++it) {
    const std::string key = CanonicalHeaderKey(it->first);
    if (key == plain || key == prefixed) {
      headers.erase(it);
      return;
    }
  }
}

HttpHeaders GetHTTPHeaders(const ListHeaderMap& headers) {
  HttpHeaders out;
  for (const auto& [key, values] : headers) {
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
  return Headers ? backend::GetHTTPHeaders(*Headers) : HttpHeaders();
}

std::string OptionalHeaderAccess::GetHTTPHeader(std::string_view name) const {
  return Headers ? backend::GetHTTPHeader(*Headers, name) : std::string();
}

void OptionalHeaderAccess::SetHTTPHeader(std::string_view name, std::string_view value) {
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
  simdjson::padded_string padded(text);
  return parser.parse(padded).error() == simdjson::SUCCESS;
}

Result<InitialData> NewInitialData(std::string json) {
  if (!IsValidJSON(json)) return Unexpected(NewError("invalid JSON data"));
  return InitialData(std::move(json));
}

}  // namespace cv::backend
