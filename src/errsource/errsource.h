// Which side is at fault when something fails, the HTTP-like status of a failed query, and the
// three-valued request status that logging and metrics report. Everything here is a pure function
// of an error chain, safe to call from any thread.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace cv::errsource {

// "plugin" or "downstream"; any other text is not valid and reads as "plugin".
class Source {
 public:
  static const Source& Plugin();
  static const Source& Downstream();

  Source() = default;
  explicit Source(std::string value) : value_(std::move(value)) {}

  bool IsValid() const { return value_ == "plugin" || value_ == "downstream"; }
  // The text form: the value itself when valid, else "plugin".
  std::string String() const { return IsValid() ? value_ : "plugin"; }
  // The stored text, valid or not.
  const std::string& Raw() const { return value_; }
  bool operator==(const Source& other) const = default;

 private:
  std::string value_;
};

// An error that names the side at fault. Its text is the wrapped error's; an Is() test against an
// ErrorWithSource matches on the source alone, so Is(err, DownstreamMarker()) asks whether anything
// in the chain is a downstream error.
struct ErrorWithSource : ErrorKind {
  Source source;
  std::vector<Error> err;  // zero (a marker) or one
  std::string Describe() const override { return err.empty() ? std::string() : err[0].Text(); }
  std::span<const Error> Causes() const override { return err; }
  bool Matches(const ErrorKind& target) const override;
};

[[nodiscard]] Error NewErrorWithSource(Error err, Source source);
[[nodiscard]] Error DownstreamError(Error err);
[[nodiscard]] Error PluginError(Error err);
// Markers without a wrapped error, for Is() tests.
const Error& DownstreamMarker();
const Error& PluginMarker();

// The source of the first ErrorWithSource in the chain, if any.
const Source* SourceOf(const Error& err);

bool IsDownstreamError(const Error& err);
bool IsPluginError(const Error& err);
bool IsCancelledError(const Error& err);
// Also counts connection resets/refusals, unreachable hosts, unknown names, certificate failures
// and an unexpected end of stream as downstream: what an outgoing HTTP call sees of a bad server.
bool IsDownstreamHTTPError(const Error& err);

// 405, 406, 412, 413, 414, 416, 417, 426, 431 and 501 are the plugin's fault; all else downstream.
Source ErrorSourceFromHTTPStatus(int code);

// An HTTP-like status code of a query answer; valid from 100 to 599.
inline bool IsValidStatus(int code) {
  return code >= 100 && code < 600;
}
// The standard reason phrase; codes without one give "Internal Server Error".
std::string_view StatusText(int code);
// A guess of the status that fits a failure: 504 time-out, 401 permission, 502 network, else 500.
int StatusFromError(const Error& err);

enum class RequestStatus { Ok = 0, Cancelled = 1, Error = 2 };
std::string_view RequestStatusText(RequestStatus s);  // "ok", "cancelled", "error"
RequestStatus RequestStatusFromError(const Error* err);

}  // namespace cv::errsource
