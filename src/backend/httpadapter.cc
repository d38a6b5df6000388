#include "backend/httpadapter.h"

#include "backend/call_context.h"
#include "backend/sniff.h"
#include "core/strings.h"
#include "core/url.h"
#include "log/log.h"

namespace cv::backend::httpadapter {

namespace {

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    const bool ok =
        (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
        std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// Collects status, headers and body for one call. It holds the sender by reference, so it must not
// outlive the CallResource call that created it.
class CallResourceResponseWriter final : public ResponseWriter {
 public:
  explicit CallResourceResponseWriter(CallResourceResponseSender& stream) : stream_(stream) {}

  httpclient::Header& Header() override { return header_; }

  void WriteHeader(int code) override {
    if (wrote_header_) return;
    code_ = code;
    wrote_header_ = true;
  }

  size_t Write(std::string_view bytes) override {
    if (!wrote_header_) {
      // Detection sees only the bytes of this first write, and is skipped if the handler has
      // already called WriteHeader or set either header.
      if (!header_.Has("Content-Type") && header_.Get("Transfer-Encoding").empty()) {
        header_.Set("Content-Type", DetectContentType(bytes));
      }
      WriteHeader(200);
    }
    body_.append(bytes);
    return bytes.size();
  }

  void Flush() override {
    if (!wrote_header_) WriteHeader(200);
    std::optional<CallResourceResponse> msg;
    // The first message goes out even with an empty body, since it alone carries status and
    // headers. Header changes made after it are not sent.
    if (!sent_first_) {
      msg.emplace();
      msg->Status = code_;
      for (const auto& [name, values] : header_.All()) msg->Headers[name] = values;
      msg->Body = std::move(body_);
      sent_first_ = true;
    } else if (!body_.empty()) {
      msg.emplace();
      msg->Body = std::move(body_);
    }
    // A moved-from string has no guaranteed content, so it is reset to keep sent bytes out of the
    // next piece.
    body_ = std::string();
    if (!msg) return;
    Status sent = stream_.Send(*msg);
    if (!sent) log::Default().Error("Failed to send resource response", "error", sent.error());
  }

 private:
  CallResourceResponseSender& stream_;
  int code_ = 200;
  httpclient::Header header_;
  std::string body_;
  bool wrote_header_ = false;
  bool sent_first_ = false;
};

class HttpResourceHandler final : public CallResourceHandler {
 public:
  explicit HttpResourceHandler(std::shared_ptr<HttpHandler> handler)
      : handler_(std::move(handler)) {}

  Status CallResource(const Context& ctx, const CallResourceRequest& req,
                      CallResourceResponseSender& sender) override {
    Request r;
    if (!req.Body.empty()) r.body = req.Body;
    r.ctx = WithUser(WithPluginContext(ctx, req.PluginContext), req.PluginContext.User);
    // A URL that does not parse is refused before anything is served: its host or escapes are not
    // what the host meant to send.
    Result<url::URL> url = url::ParseURL(req.URL);
    if (!url) return Unexpected(url.error());
    r.method = req.Method.empty() ? "GET" : req.Method;
    if (!isToken(r.method)) {
      return Unexpected(NewError("net/http: invalid method " + Quote(r.method)));
    }
    r.path = req.Path;
    if (r.path.empty() || r.path.front() != '/') r.path.insert(0, "/");
    r.raw_query = std::move(url->raw_query);
    r.target = r.raw_query.empty() ? r.path : r.path + "?" + r.raw_query;
    r.headers = req.Headers;

    CallResourceResponseWriter writer(sender);
    handler_->ServeHTTP(writer, r);
    writer.Flush();
    return Ok();
  }

 private:
  std::shared_ptr<HttpHandler> handler_;
};

}  // namespace

std::string Request::Header(std::string_view name) const {
  // Only the lookup name is made canonical, not the stored keys. A missing header and one with an
  // empty value list both give "".
  auto it = headers.find(CanonicalHeaderKey(name));
  return it == headers.end() || it->second.empty() ? std::string() : it->second.front();
}

std::shared_ptr<CallResourceHandler> New(std::shared_ptr<HttpHandler> handler) {
  if (!handler) throw ProgrammingError("http handler cannot be nil");
  return std::make_shared<HttpResourceHandler>(std::move(handler));
}

}  // namespace cv::backend::httpadapter
