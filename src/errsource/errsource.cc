/*
 * Classifies an error by searching its chain of causes: whose fault it is, whether it was a
 * cancellation, and which status suits it. A source is attached by wrapping the error in an
 * ErrorWithSource node, and childless nodes of the same type serve as Is() targets, so wrapping
 * and testing meet in ErrorWithSource::Matches. The HTTP test widens the downstream test, which
 * itself includes the time-out and cancellation tests, so a change to an inner one shifts the
 * outer ones.
 */
#include "errsource/errsource.h"

#include <cerrno>

namespace cv::errsource {

const Source& Source::Plugin() {
  static const Source s("plugin");
  return s;
}
const Source& Source::Downstream() {
  static const Source s("downstream");
  return s;
}

// Compares the stored text, not String(): a source with invalid text reads as "plugin" there but
// does not match PluginMarker() here.
bool ErrorWithSource::Matches(const ErrorKind& target) const {
  const auto* other = dynamic_cast<const ErrorWithSource*>(&target);
  return other != nullptr && other->source == source;
}

// Fills the node while it is still mutable, then hands it over as a pointer to const. The err
// vector gets exactly one entry, which Describe() and Causes() rely on to show the wrapped error.
Error NewErrorWithSource(Error err, Source source) {
  auto node = std::make_shared<ErrorWithSource>();
  node->source = std::move(source);
  node->err.push_back(std::move(err));
  return Error(std::shared_ptr<const ErrorKind>(std::move(node)));
}
Error DownstreamError(Error err) {
  return NewErrorWithSource(std::move(err), Source::Downstream());
}
Error PluginError(Error err) {
  return NewErrorWithSource(std::move(err), Source::Plugin());
}

namespace {
// Leaves err empty, so a marker has no text and no causes and can match on its source alone.
Error marker(const Source& source) {
  auto node = std::make_shared<ErrorWithSource>();
  node->source = source;
  return Error(std::shared_ptr<const ErrorKind>(std::move(node)));
}

// The kinds that answer a time-out question the way network errors do.
bool isNetworkKind(const ErrorKind& k) {
  // The last two tests compare addresses, so they hold for the shared DeadlineExceeded and
  // IoTimeout objects themselves, not for another object of the same type.
  return dynamic_cast<const NetError*>(&k) || dynamic_cast<const DnsError*>(&k) ||
         dynamic_cast<const UrlError*>(&k) || dynamic_cast<const SyscallError*>(&k) ||
         &k == DeadlineExceeded().get() || &k == IoTimeout().get();
}

bool isTimeout(const Error& err) {
  // Only the first network kind in the chain is asked. If it says no, a deeper one is not
  // consulted, but an IoTimeout anywhere in the chain still counts.
  const ErrorKind* first = detail::findInChain(err, isNetworkKind);
  if (first != nullptr && first->Timeout()) return true;
  return Is(err, IoTimeout());
}

// Looks at the first SyscallError in the chain alone; a chain without one gives false.
bool hasErrno(const Error& err, std::initializer_list<int> numbers) {
  const auto* sys = As<SyscallError>(err);
  if (sys == nullptr) return false;
  for (int n : numbers)
    if (sys->errno_value == n) return true;
  return false;
}

bool isEndOfStream(const Error& err) {
  return Is(err, Eof()) || Is(err, UnexpectedEof());
}

bool innerOf(const std::vector<Error>& cause, bool (*pred)(const Error&)) {
  return !cause.empty() && pred(cause.front());
}
}  // namespace

// Built on first call and kept until the program ends; C++ makes the initialization of a local
// static thread-safe, so the reference can be shared freely.
const Error& DownstreamMarker() {
  static const Error e = marker(Source::Downstream());
  return e;
}
const Error& PluginMarker() {
  static const Error e = marker(Source::Plugin());
  return e;
}

// The result points into the error's own node, so it must not be used after the chain is gone.
// With nested sources the outermost wins: DownstreamError(PluginError(e)) gives downstream, though
// IsPluginError() is true for it as well.
const Source* SourceOf(const Error& err) {
  const auto* ews = As<ErrorWithSource>(err);
  return ews ? &ews->source : nullptr;
}

bool IsCancelledError(const Error& err) {
  if (Is(err, Canceled())) return true;
  const auto* grpc = As<GrpcStatusError>(err);
  // Code 1 is CANCELLED among the gRPC status codes.
  return grpc != nullptr && grpc->code == 1;
}

bool IsDownstreamError(const Error& err) {
  return Is(err, DownstreamMarker()) || isTimeout(err) || IsCancelledError(err);
}

bool IsPluginError(const Error& err) {
  return Is(err, PluginMarker());
}

// The checks run from general to specific. An end of stream counts only as the cause of a NetError
// or UrlError; a bare Eof is not enough, since it can be an ordinary end of input.
bool IsDownstreamHTTPError(const Error& err) {
  if (IsDownstreamError(err)) return true;
  const auto* net = As<NetError>(err);
  if (net != nullptr && !net->cause.empty() &&
      hasErrno(net->cause.front(), {ECONNRESET, ECONNREFUSED, EHOSTUNREACH, ENETUNREACH}))
    return true;
  if (const auto* dns = As<DnsError>(err); dns != nullptr && dns->not_found) return true;
  if (As<TlsVerifyError>(err) != nullptr) return true;
  // Once a NetError is found its cause decides, and a UrlError around it is no longer looked at.
  if (net != nullptr) return innerOf(net->cause, isEndOfStream);
  if (const auto* url = As<UrlError>(err)) return innerOf(url->cause, isEndOfStream);
  return false;
}

// The default also takes success codes, so 200 gives downstream just as 404 does; the answer means
// something only for a failed call.
Source ErrorSourceFromHTTPStatus(int code) {
  switch (code) {
    case 405:
    case 406:
    case 412:
    case 413:
    case 414:
    case 416:
    case 417:
    case 426:
    case 431:
    case 501:
      return Source::Plugin();
    default:
      return Source::Downstream();
  }
}

// The views point at string literals and so stay valid for the whole run. A code missing from the
// list, such as 306 or 599, gets the same phrase as 500.
std::string_view StatusText(int code) {
  switch (code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "Internal Server Error";
  }
}

namespace {
// Judges the time-out and permission cases by this node alone, while As() also searches its
// causes. The order matters: a NetError that reports a time-out gives 504, not 502.
int guessStatus(const Error& err) {
  if (err.Kind().Timeout()) return 504;
  if (const auto* sys = dynamic_cast<const SyscallError*>(&err.Kind());
      sys != nullptr && (sys->errno_value == EACCES || sys->errno_value == EPERM))
    return 401;
  if (As<UrlError>(err) != nullptr || As<NetError>(err) != nullptr || hasErrno(err, {ECONNREFUSED}))
    return 502;
  return 500;
}
}  // namespace

// Takes 500 as "no opinion yet" and steps down to the single cause. A plain wrapper around an
// EACCES SyscallError gives 500, then 401 one level down; a NetError around it stops at once with
// 502. A node with no cause or with several ends the walk at 500.
int StatusFromError(const Error& err) {
  const Error* current = &err;
  while (true) {
    const int guess = guessStatus(*current);
    if (guess != 500) return guess;
    auto causes = current->Unwrap();
    if (causes.size() != 1) return 500;
    current = &causes.front();
  }
}

std::string_view RequestStatusText(RequestStatus s) {
  switch (s) {
    case RequestStatus::Ok:
      return "ok";
    case RequestStatus::Cancelled:
      return "cancelled";
    case RequestStatus::Error:
      return "error";
  }
  // Reached only by a value outside the enumerators, for example one cast from an integer.
  return "error";
}

// A null pointer means the request succeeded.
RequestStatus RequestStatusFromError(const Error* err) {
  if (err == nullptr) return RequestStatus::Ok;
  return IsCancelledError(*err) ? RequestStatus::Cancelled : RequestStatus::Error;
}

}  // namespace cv::errsource
