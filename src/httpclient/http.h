// The request/response model of outgoing HTTP: header maps with canonical names, the request a
// middleware edits, the response head with a body that is pulled incrementally, and the
// RoundTripper interface that middlewares and the libcurl transport implement.
//
// Requests and responses belong to one call and are not shared between threads. RoundTrippers
// are shared by every call of a client and are safe to call concurrently.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace cv::httpclient {

namespace internal {
struct HeaderAccess;
}  // namespace internal

// Header names are stored in canonical form ("content-type" is kept as "Content-Type"); every
// accessor canonicalises the name it is given.
class Header {
 public:
  using Map = std::map<std::string, std::vector<std::string>, std::less<>>;

  // The first value, or "" when absent.
  std::string Get(std::string_view name) const;
  const std::vector<std::string>* Values(std::string_view name) const;
  bool Has(std::string_view name) const { return Values(name) != nullptr; }
  void Set(std::string_view name, std::string value);
  // Sets `value` only when `name` is absent, with one lookup; true when it did.
  bool SetIfAbsent(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string value);
  void Del(std::string_view name);
  bool Empty() const { return map_.empty(); }
  const Map& All() const { return map_; }
  bool operator==(const Header&) const = default;

 private:
  friend struct internal::HeaderAccess;

  // The values of `name`, an empty list when it is new.
  std::vector<std::string>& slot(std::string_view name);
  // The same for a name that is canonical already.
  std::vector<std::string>& slotOfKey(std::string_view key);
  bool setIfAbsentKey(std::string_view key, std::string_view value);

  Map map_;
};

struct Request {
  std::string method = "GET";
  std::string url;  // absolute http or https URL
  Header header;
  std::string body;
  // When non-empty, sent as the Host header instead of the URL's host (the URL still decides
  // where the connection goes).
  std::string host;
  // Set by the client on a redirect hop to a host that is neither the first request's nor one of
  // its subdomains: middlewares that add credentials or configured headers leave it alone, since
  // they were meant for the data source's own host.
  bool cross_host_redirect = false;
};

// The pulled body of a response. Read and Close are called from the caller's thread only.
class BodyReader {
 public:
  virtual ~BodyReader() = default;  // implementations close an unclosed body

  // Reads up to out.size() bytes into `out`; returns 0 only at the end of the body (or for an
  // empty `out`). Fails with UnexpectedEof when the server ends the body early, with ctx.Err() or
  // the client's time-out when either ends first, or with the error of a bounding middleware. After
  // an error every later Read fails with the same error.
  virtual Result<size_t> Read(const Context& ctx, std::span<char> out) = 0;
  // Ends the exchange. A body read to its end hands its connection back to the pool; an
  // unfinished one closes it. Safe to call more than once.
  virtual void Close() = 0;
};
using BodyPtr = std::unique_ptr<BodyReader>;

// A body over bytes already in memory (tests, middlewares that answer themselves).
[[nodiscard]] BodyPtr NewStringBody(std::string data);

struct Response {
  int status_code = 0;
  std::string status;  // "200 OK"
  std::string proto = "HTTP/1.1";
  Header header;
  int64_t content_length = -1;  // from Content-Length; -1 when unknown
  BodyPtr body;                 // never null in a successful result
  uint16_t tls_version = 0;     // negotiated TLS protocol code (0x0304 for TLS 1.3); 0 for plain
  std::string url;              // URL of the request this answers
};

// Returns the response head; the body is read from Response::body, which the caller must close.
// Fails with a UrlError around the transport's typed error (NetError, DnsError, TlsVerifyError,
// UnexpectedEof, the context's error), or with a middleware's own error. An HTTP error status is
// an answer, not an error. Safe to call concurrently.
class RoundTripper {
 public:
  virtual ~RoundTripper() = default;
  virtual Result<Response> RoundTrip(const Context& ctx, Request req) = 0;
};
using RoundTripperPtr = std::shared_ptr<RoundTripper>;

using RoundTripFunc = std::function<Result<Response>(const Context& ctx, Request req)>;
[[nodiscard]] RoundTripperPtr NewRoundTripperFunc(RoundTripFunc fn);

// The error of ReadAll when the body holds more than the allowed bytes.
struct BodyTooLargeError : ErrorKind {
  explicit BodyTooLargeError(size_t limit) : limit(limit) {}
  size_t limit;
  std::string Describe() const override;  // "response body exceeds the limit of %d bytes"
};

// Appends the rest of `body` to `out`, reading straight into `out`'s storage (one copy from the
// socket buffer, none afterwards). `size_hint` (for instance the Content-Length, -1 when unknown)
// pre-sizes the buffer once. Fails with BodyTooLargeError when the body holds more than `max_bytes`
// (`out` then holds the first max_bytes), or with the body's read error. On return `out` has at
// least `padding` bytes of spare capacity, so a parser that reads past the end (simdjson) may use
// it in place. `after_read`, when given, sees `out` after every read that brought bytes, with the
// same spare capacity, so a parser can start on what has arrived. Does not close the body.
using ReadObserver = std::function<void(const std::string& out)>;
[[nodiscard]] Status ReadAll(const Context& ctx, BodyReader& body, std::string& out,
                             size_t max_bytes, int64_t size_hint = -1, size_t padding = 0,
                             const ReadObserver& after_read = nullptr);

}  // namespace cv::httpclient
