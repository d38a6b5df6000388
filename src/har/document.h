// The records of an HTTP Archive (HAR 1.2) as this plugin writes them, what a data source reports
// about a statement it ran (Interaction), and the writer of the whole document. Plain value types;
// no locks.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cv::har {

using Instant = std::chrono::sys_time<std::chrono::nanoseconds>;

struct NameValue {
  std::string name;
  std::string value;
  bool operator==(const NameValue&) const = default;
};

// Captured body bytes, shared with the reader that replays them to the caller (so a captured body
// is held once). The archive's text is the first `length` bytes: as they are when they are valid
// UTF-8, else in standard Base64.
struct BodyText {
  std::shared_ptr<const std::string> data;  // null: no text
  size_t length = 0;
  bool base64 = false;

  // The first `length` bytes of `data` (at most its size); decides the encoding once.
  static BodyText Of(std::shared_ptr<const std::string> data, size_t length);
  static BodyText Of(std::string text);

  std::string_view View() const {
    return data ? std::string_view(*data).substr(0, length) : std::string_view();
  }
  bool IsBase64() const { return base64; }
};

struct PostData {
  std::string mime_type;
  BodyText text;
};

struct Content {
  int64_t size = 0;
  std::string mime_type;
  BodyText text;
};

struct HARRequest {
  std::string method;
  std::string url;
  std::string http_version;
  std::vector<NameValue> headers;
  std::vector<NameValue> query_string;
  std::vector<NameValue> cookies;
  std::optional<PostData> post_data;
  int64_t body_size = -1;
  int64_t headers_size = -1;
};

struct HARResponse {
  int status = 0;
  std::string status_text;
  std::string http_version;
  std::vector<NameValue> headers;
  std::vector<NameValue> cookies;
  Content content;
  std::string redirect_url;
  int64_t body_size = -1;
  int64_t headers_size = -1;
};

struct QueryInfo {
  std::string kind;
  std::string datasource_uid;
  std::string datasource_type;
  std::string datasource_name;
  std::string ref_id;
  std::vector<std::string> args;
  bool statement_truncated = false;
  bool args_truncated = false;
  int64_t frame_count = 0;
  int64_t row_count = 0;
  std::string error;
};

struct Entry {
  Instant started{};
  std::chrono::nanoseconds duration{0};
  HARRequest request;
  HARResponse response;
  std::string comment;
  std::optional<QueryInfo> query;
};

// One query statement that a data source ran, as it reports it through the query recorder.
struct Interaction {
  std::string Kind;  // "sql.query", ...: the part before the first dot becomes the URL scheme
  Instant StartedAt{};
  std::chrono::nanoseconds Duration{0};
  std::string DatasourceUID;
  std::string DatasourceType;
  std::string DatasourceName;
  std::string RefID;
  std::string Statement;
  bool StatementTruncated = false;
  std::vector<std::string> Args;
  bool ArgsTruncated = false;
  int64_t FrameCount = 0;
  int64_t RowCount = 0;
  std::string Err;
};

// Length of `s` written as a JSON string with HTML-sensitive characters escaped, quotes included:
// \b \t \n \f \r " and \ count 2; & < > U+2028 U+2029 U+FFFD, every invalid UTF-8 byte and the
// other control characters count 6; anything else its UTF-8 length.
size_t JSONStringLength(std::string_view s);

// "2024-05-01T10:20:30.1234Z": UTC, up to nine fractional digits, trailing zeros dropped.
std::string FormatRFC3339Nano(Instant t);

// Standard Base64 with padding.
std::string Base64(std::string_view bytes);

// The whole document {"log":{...}}, compact, HTML-sensitive characters escaped.
std::string WriteDocument(const std::vector<Entry>& entries);

}  // namespace cv::har
