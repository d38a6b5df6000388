#include "backend/httpadapter.h"

#include "backend/call_context.h"
#include "backend/sniff.h"
#include "core/strings.h"
#include "log/log.h"

namespace cv::backend::httpadapter {

namespace {

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) !=
                        std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// The raw query of a request URL ("path?query#fragment"), as the host's URL parser accepts it.
Result<std::string> rawQueryOf(std::string_view url) {
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7F) {
      return Unexpected(
          NewError("parse " + Quote(url) + ": net/url: invalid control character in URL"));
    }
  }
  const std::string_view without_fragment = url.substr(0, url.find('#'));
  const size_t q = without_fragment.find('?');
  const std::string_view path = without_fragment.substr(0, q);
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '%') continue;
    if (i + 2 >= path.size() || !isHexDigit(path[i + 1]) || !isHexDigit(path[i + 2])) {
      return Unexpected(NewError("parse " + Quote(url) + ": invalid URL escape " +
                                 Quote(path.substr(i, std::min<size_t>(3, path.size() - i)))));
    }
  }
  if (q == std::string_view::npos) return std::string();
  return std::string(without_fragment.substr(q + 1));
}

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
    Result<std::string> raw_query = rawQueryOf(req.URL);
    if (!raw_query) return Unexpected(raw_query.error());
    r.method = req.Method.empty() ? "GET" : req.Method;
    if (!isToken(r.method)) {
      return Unexpected(NewError("net/http: invalid method " + Quote(r.method)));
    }
    r.path = req.Path;
    if (r.path.empty() || r.path.front() != '/') r.path.insert(0, "/");
    r.raw_query = *std::move(raw_query);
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
  auto it = headers.find(CanonicalHeaderKey(name));
  return it == headers.end() || it->second.empty() ? std::string() : it->second.front();
}

std::shared_ptr<CallResourceHandler> New(std::shared_ptr<HttpHandler> handler) {
  if (!handler) throw ProgrammingError("http handler cannot be nil");
  return std::make_shared<HttpResourceHandler>(std::move(handler));
}

}  // namespace cv::backend::httpadapter
