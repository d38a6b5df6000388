// Serving resource calls with an ordinary in-process HTTP router: the adapter rebuilds an HTTP
// request from the call, runs the router, and turns what the router writes into resource
// responses. The first response carries the status, the headers and the body written so far; each
// later flush with new bytes sends one more piece of the body. One call, one thread: the router
// writes on the thread that called the adapter and must be done with the writer when it returns.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "backend/handler.h"
#include "httpclient/http.h"

namespace cv::backend::httpadapter {

struct Request {
  Context ctx = Context::Background();  // the call's, with its plugin context and user
  std::string method;
  std::string target;     // path, then "?" and the raw query when there is one; never empty
  std::string path;       // the target without its query
  std::string raw_query;  // without the "?"
  // Names exactly as the host sent them; Header() looks names up in canonical form, so a header
  // sent in another case is found only through `headers`.
  ListHeaderMap headers;
  std::optional<std::string> body;  // absent when the call had none

  // The first value of the canonical form of `name`, or "".
  std::string Header(std::string_view name) const;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // The response headers, to be filled before the first write; canonical names.
  virtual httpclient::Header& Header() = 0;
  // The first call fixes the status; later calls change nothing.
  virtual void WriteHeader(int code) = 0;
  // Fixes the status at 200 when not yet fixed (detecting Content-Type when the router set none
  // and no Transfer-Encoding); all bytes are taken.
  virtual size_t Write(std::string_view bytes) = 0;
  // Sends what was written so far.
  virtual void Flush() = 0;
};

class HttpHandler {
 public:
  virtual ~HttpHandler() = default;
  virtual void ServeHTTP(ResponseWriter& w, const Request& r) = 0;
};

class HttpHandlerFunc final : public HttpHandler {
 public:
  explicit HttpHandlerFunc(std::function<void(ResponseWriter&, const Request&)> fn)
      : fn_(std::move(fn)) {}
  void ServeHTTP(ResponseWriter& w, const Request& r) override { fn_(w, r); }

 private:
  std::function<void(ResponseWriter&, const Request&)> fn_;
};

// A call-resource handler serving every call through `handler`. The call fails, sending nothing,
// when the URL does not parse or the method is not an HTTP token; a failure to send is logged
// ("Failed to send resource response") and not returned.
std::shared_ptr<CallResourceHandler> New(std::shared_ptr<HttpHandler> handler);

}  // namespace cv::backend::httpadapter
