// The request and response records that every handler works on. Wire messages never pass the
// service edge: the adapters convert them into these records (convert.h) and back. Records are
// plain values; a handler never changes the request it is given, so one request may be read from
// several threads at once. The header helpers are the exception: they change the request's own map
// and belong to the thread that handles the request.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/error.h"
#include "data/data_response.h"

namespace cv::config {
class CorvaneCfg;
}  // namespace cv::config

namespace cv::backend {

// A point in time to the nanosecond. The wire counts milliseconds in an int64, some 292 million
// years either side of 1970, while int64 nanoseconds end in 1677 and 2262: so the instant keeps
// whole seconds and the nanoseconds past them apart, and every millisecond count the host can
// send converts exactly, compares exactly and goes back unchanged.
class Instant {
 public:
  constexpr Instant() = default;  // the Unix epoch

  // A span since the epoch, e.g. Instant(1500ms). Spans coarser than a second are for values our
  // own code makes; seconds and finer convert exactly whatever their count.
  template <class Rep, class Period>
  requires std::is_integral_v<Rep>
  constexpr explicit Instant(std::chrono::duration<Rep, Period> since_epoch) {
    const auto whole = std::chrono::floor<std::chrono::seconds>(since_epoch);
    seconds_ = whole.count();
    nanos_ =
        uint32_t(std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - whole).count());
  }
  // Clock readings and calendar times.
  template <class Duration>
  constexpr Instant(std::chrono::sys_time<Duration> t) : Instant(t.time_since_epoch()) {}

  // `nanos` below one second.
  static constexpr Instant FromUnix(int64_t seconds, uint32_t nanos) {
    Instant t;
    t.seconds_ = seconds;
    t.nanos_ = nanos;
    return t;
  }

  // The largest whole second not after the instant.
  constexpr int64_t UnixSeconds() const { return seconds_; }
  // Nanoseconds past UnixSeconds, 0 to 999999999.
  constexpr uint32_t Nanos() const { return nanos_; }
  // Milliseconds since the epoch truncated toward zero; exact for every instant made from
  // milliseconds, saturated at the int64 ends for the rest.
  int64_t UnixMillis() const;

  // Saturate at the ends of the seconds' range rather than wrap.
  Instant& operator+=(std::chrono::nanoseconds d);
  Instant& operator-=(std::chrono::nanoseconds d);
  friend Instant operator+(Instant t, std::chrono::nanoseconds d) { return t += d; }
  friend Instant operator-(Instant t, std::chrono::nanoseconds d) { return t -= d; }
  // b to a in nanoseconds, saturated where that does not fit (spans beyond some 292 years).
  friend std::chrono::nanoseconds operator-(Instant a, Instant b);

  friend constexpr auto operator<=>(const Instant&, const Instant&) = default;
  friend constexpr bool operator==(const Instant&, const Instant&) = default;

 private:
  int64_t seconds_ = 0;
  uint32_t nanos_ = 0;  // below one second
};

// m milliseconds after the epoch, exact for every m; zero is the epoch itself, not an unset time.
Instant InstantFromMillis(int64_t ms);
// Truncates toward zero.
int64_t MillisFromInstant(Instant t);
// m milliseconds as nanoseconds, saturated beyond some 292 years either way.
std::chrono::nanoseconds DurationFromMillis(int64_t ms);

// An HTTP header set: canonical name -> values in order.
using HttpHeaders = std::map<std::string, std::vector<std::string>>;

struct GroupVersionKind {
  std::string Group;
  std::string Version;
  std::string Kind;
  bool operator==(const GroupVersionKind&) const = default;
};

struct GroupVersion {
  std::string Group;
  std::string Version;
  bool operator==(const GroupVersion&) const = default;
};

struct User {
  std::string Login;
  std::string Name;
  std::string Email;
  std::string Role;
  bool operator==(const User&) const = default;
};

struct AppInstanceSettings {
  std::string JSONData;
  std::map<std::string, std::string> DecryptedSecureJSONData;
  Instant Updated{};
  std::string APIVersion;

  GroupVersionKind GVK() const;
};

struct DataSourceInstanceSettings {
  int64_t ID = 0;
  std::string UID;
  std::string Type;  // the plugin id; not carried on the wire
  std::string Name;
  std::string URL;
  std::string User;
  std::string Database;
  bool BasicAuthEnabled = false;
  std::string BasicAuthUser;
  std::string JSONData;
  std::map<std::string, std::string> DecryptedSecureJSONData;
  Instant Updated{};
  std::string APIVersion;

  GroupVersionKind GVK() const;
};

struct UserAgent {
  std::string CorvaneVersion;
  std::string OS;
  std::string Arch;
  bool Unknown = false;

  // "Corvane/<version> (<os>; <arch>)".
  std::string String() const;
  // What a call without a user agent reads: version "0.0.0", os and arch "unknown", flag set.
  static UserAgent Default();
};

// Fails with "invalid user agent format" unless the whole text is
// Corvane/<d>.<d>.<d>[non-space...] (<alnum>; <alnum>).
Result<UserAgent> ParseUserAgent(std::string_view text);

struct PluginContext {
  int64_t OrgID = 0;
  std::string PluginID;
  std::string PluginVersion;
  std::optional<backend::User> User;
  std::optional<backend::AppInstanceSettings> AppInstanceSettings;
  std::optional<backend::DataSourceInstanceSettings> DataSourceInstanceSettings;
  // Always set by the wire conversion (possibly without keys); shared, read-only.
  std::shared_ptr<const config::CorvaneCfg> CorvaneConfig;
  std::optional<backend::UserAgent> UserAgent;
  std::string APIVersion;
  std::string Namespace;
};

struct TimeRange {
  Instant From{};
  Instant To{};
  // Saturated for ranges longer than some 292 years.
  std::chrono::nanoseconds Duration() const { return To - From; }
};

struct DataQuery {
  std::string RefID;
  std::string QueryType;
  int64_t MaxDataPoints = 0;
  std::chrono::nanoseconds Interval{0};
  backend::TimeRange TimeRange;
  std::string JSON;  // the query model, unparsed
};

// Arrow 0, JSON 1. The wire value is kept as it arrives, so another value can be held and
// rejected where it is used.
using DataFrameFormat = data::DataFrameFormat;

// The response records belong to the frame module, which also gives them their JSON form.
using DataResponse = data::DataResponse;
using QueryDataResponse = data::QueryDataResponse;

// Headers of data, health and stream requests: HTTP headers travel as "http_<Name>"; Authorization,
// X-Id-Token and Cookie may also travel under their own names.
using StringHeaderMap = std::map<std::string, std::string>;

HttpHeaders GetHTTPHeaders(const StringHeaderMap& headers);
std::string GetHTTPHeader(const StringHeaderMap& headers, std::string_view name);
void SetHTTPHeader(StringHeaderMap& headers, std::string_view name, std::string_view value);
void DeleteHTTPHeader(StringHeaderMap& headers, std::string_view name);

// Resource requests carry real HTTP headers: name as received -> values.
using ListHeaderMap = std::map<std::string, std::vector<std::string>>;

HttpHeaders GetHTTPHeaders(const ListHeaderMap& headers);
std::string GetHTTPHeader(const ListHeaderMap& headers, std::string_view name);
void SetHTTPHeader(ListHeaderMap& headers, std::string_view name, std::string_view value);
void DeleteHTTPHeader(ListHeaderMap& headers, std::string_view name);

// The header operations of requests whose header map is never absent.
template <class Map>
struct HeaderAccess {
  Map Headers;
  HttpHeaders GetHTTPHeaders() const { return backend::GetHTTPHeaders(Headers); }
  std::string GetHTTPHeader(std::string_view name) const {
    return backend::GetHTTPHeader(Headers, name);
  }
  void SetHTTPHeader(std::string_view name, std::string_view value) {
    backend::SetHTTPHeader(Headers, name, value);
  }
  void DeleteHTTPHeader(std::string_view name) { backend::DeleteHTTPHeader(Headers, name); }
};

// Data requests may arrive without a header map; it stays absent until a header is set.
struct OptionalHeaderAccess {
  std::optional<StringHeaderMap> Headers;
  HttpHeaders GetHTTPHeaders() const;
  std::string GetHTTPHeader(std::string_view name) const;
  void SetHTTPHeader(std::string_view name, std::string_view value);
  void DeleteHTTPHeader(std::string_view name);
};

struct QueryDataRequest : OptionalHeaderAccess {
  backend::PluginContext PluginContext;
  std::vector<DataQuery> Queries;  // in wire order
  DataFrameFormat Format = DataFrameFormat::Arrow;
};

struct QueryChunkedDataRequest : OptionalHeaderAccess {
  backend::PluginContext PluginContext;
  std::vector<DataQuery> Queries;
  DataFrameFormat Format = DataFrameFormat::Arrow;
};

struct CallResourceRequest : HeaderAccess<ListHeaderMap> {
  backend::PluginContext PluginContext;
  std::string Path;
  std::string Method;
  std::string URL;
  std::string Body;
};

struct CallResourceResponse {
  int Status = 0;
  ListHeaderMap Headers;
  std::string Body;
};

struct CheckHealthRequest : HeaderAccess<StringHeaderMap> {
  backend::PluginContext PluginContext;
};

enum class HealthStatus : int { Unknown = 0, Ok = 1, Error = 2 };
// "UNKNOWN", "OK", "ERROR"; any other value as its decimal number.
std::string HealthStatusString(HealthStatus s);

struct CheckHealthResult {
  HealthStatus Status = HealthStatus::Unknown;
  std::string Message;
  std::string JSONDetails;
};

struct CollectMetricsRequest {
  backend::PluginContext PluginContext;
};

struct CollectMetricsResult {
  std::string PrometheusMetrics;
};

struct SubscribeStreamRequest : HeaderAccess<StringHeaderMap> {
  backend::PluginContext PluginContext;
  std::string Path;
  std::string Data;
};

struct PublishStreamRequest : HeaderAccess<StringHeaderMap> {
  backend::PluginContext PluginContext;
  std::string Path;
  std::string Data;
};

struct RunStreamRequest : HeaderAccess<StringHeaderMap> {
  backend::PluginContext PluginContext;
  std::string Path;
  std::string Data;
};

// Values of the wire enums (OK 0, NOT_FOUND 1, PERMISSION_DENIED 2), kept as numbers.
using SubscribeStreamStatus = int32_t;
using PublishStreamStatus = int32_t;
inline constexpr int32_t kStreamStatusOK = 0;
inline constexpr int32_t kStreamStatusNotFound = 1;
inline constexpr int32_t kStreamStatusPermissionDenied = 2;

class InitialData {
 public:
  explicit InitialData(std::string data) : data_(std::move(data)) {}
  const std::string& Data() const { return data_; }

 private:
  std::string data_;
};

// True when `text` is exactly one valid JSON document.
bool IsValidJSON(std::string_view text);

// Fails with "invalid JSON data" unless `json` is one valid JSON document.
Result<InitialData> NewInitialData(std::string json);

struct SubscribeStreamResponse {
  SubscribeStreamStatus Status = kStreamStatusOK;
  std::optional<backend::InitialData> InitialData;
};

struct PublishStreamResponse {
  PublishStreamStatus Status = kStreamStatusOK;
  std::string Data;
};

struct StreamPacket {
  std::string Data;
};

enum class AdmissionRequestOperation : int32_t { Create = 0, Update = 1, Delete = 2 };
// "CREATE", "UPDATE", "DELETE"; any other value as its decimal number.
std::string AdmissionRequestOperationString(AdmissionRequestOperation op);

struct AdmissionRequest {
  backend::PluginContext PluginContext;
  AdmissionRequestOperation Operation = AdmissionRequestOperation::Create;
  GroupVersionKind Kind;
  std::string ObjectBytes;
  std::string OldObjectBytes;
};

struct StatusResult {
  std::string Status;
  std::string Message;
  std::string Reason;
  int32_t Code = 0;
};

struct ValidationResponse {
  bool Allowed = false;
  std::optional<StatusResult> Result;
  std::vector<std::string> Warnings;
};

struct MutationResponse {
  bool Allowed = false;
  std::optional<StatusResult> Result;
  std::vector<std::string> Warnings;
  std::string ObjectBytes;
};

struct RawObject {
  std::string Raw;
  std::string ContentType;
};

struct ConversionRequest {
  backend::PluginContext PluginContext;
  std::string UID;
  GroupVersion TargetVersion;
  std::vector<RawObject> Objects;
};

struct ConversionResponse {
  std::string UID;
  std::optional<StatusResult> Result;
  std::vector<RawObject> Objects;
};

struct QueryConversionResponse {
  std::vector<std::string> Queries;  // each one JSON value, written as it stands
  std::optional<StatusResult> Result;
};

}  // namespace cv::backend
