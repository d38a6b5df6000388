// Render requests of one data-source instance that are identical to one already in flight wait for
// its answer instead of asking Graphite again: a wall of dashboards or a set of alert rules over
// the same series costs Graphite one render instead of one per caller. Nothing is kept once an
// answer has been handed out; this is not a cache.
//
// Identity is the request as the client's middlewares make it: method, URL, Host, every header
// (Authorization, cookies and forwarded headers included) and the form body, plus the response
// limit of the call. The trace context that the client's tracing adds is not part of it: callers of
// different traces share. Calls with traffic capture on are never shared, since each must record
// its own exchange.
//
// The shared exchange runs on a thread of its own, so that any caller, the first one included, can
// stop waiting at once when its call ends; the exchange itself is cancelled only when no caller is
// left waiting for it. One InflightRenders serves every thread of its instance.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "graphite/render_parse.h"
#include "httpclient/client.h"
#include "httpclient/http.h"
#include "httpclient/options.h"
#include "log/log.h"

namespace graphite {

inline constexpr std::string_view kShareInflightEnv = "CV_PLUGIN_GRAPHITE_SHARE_INFLIGHT";

// The refId of the query whose render answer is being read, set on the context of its request:
// the reader parses the body for it while the body arrives.
struct RenderRefIdKey {
  using Type = std::string;
};

// Frames parsed while a body arrived, for one refId. The first query of that refId takes them;
// every other query that waited for the same answer parses the body itself.
class EarlyParse {
 public:
  EarlyParse(std::string ref_id, RenderParse parse)
      : ref_id_(std::move(ref_id)), parse_(std::move(parse)) {}
  std::optional<RenderParse> Take(std::string_view ref_id);

 private:
  const std::string ref_id_;
  std::mutex mu_;
  std::optional<RenderParse> parse_;
};

// A render answer read to its end: read-only once built, so every query that waited for it parses
// the same bytes.
struct RenderAnswer {
  int status_code = 0;
  std::string status;  // "200 OK"
  // The whole body with simdjson::SIMDJSON_PADDING bytes of spare capacity, or the error that
  // reading it ended with, already in the form a query reports.
  cv::Result<std::string> body;
  // Set when the body was parsed while it arrived.
  std::shared_ptr<EarlyParse> early;
};
using RenderAnswerPtr = std::shared_ptr<const RenderAnswer>;

// Reads a response's body into a RenderAnswer and closes it. Must not keep references to anything
// that a call owns: the shared exchange may outlive every caller.
using ReadRenderFunc =
    std::function<RenderAnswer(const cv::Context& ctx, cv::httpclient::Response& resp)>;

// Sends `req` through `client` and reads the answer on the calling thread. Fails with the client's
// error when no answer arrived.
cv::Result<RenderAnswerPtr> SendRender(const cv::Context& ctx, cv::httpclient::Client& client,
                                       cv::httpclient::Request req, const ReadRenderFunc& read);

class InflightRenders {
 public:
  explicit InflightRenders(ReadRenderFunc read);
  InflightRenders(const InflightRenders&) = delete;
  InflightRenders& operator=(const InflightRenders&) = delete;

  // The client build hook to install in place of `inner`: it runs `inner` and keeps the list it
  // returns, to learn what a request looks like after those middlewares. Without it Fetch never
  // shares.
  cv::httpclient::ConfigureMiddlewareFunc ObserveMiddlewares(
      cv::httpclient::ConfigureMiddlewareFunc inner);

  // Sends `req` through `client`, or waits for the answer of the identical request in flight.
  // Fails with the client's error (the same one for every caller of a shared request), or, when
  // this call's context ends first, with that context's error as the client would report it.
  cv::Result<RenderAnswerPtr> Fetch(const cv::Context& ctx, const cv::httpclient::ClientPtr& client,
                                    cv::httpclient::Request req);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// An InflightRenders for a new instance, or null when CV_PLUGIN_GRAPHITE_SHARE_INFLIGHT reads as
// false (cv::ParseBool); a value that reads as neither keeps sharing on and is reported on
// `logger`.
std::shared_ptr<InflightRenders> NewInflightRendersFromEnv(ReadRenderFunc read,
                                                           const cv::log::Logger& logger);

}  // namespace graphite
