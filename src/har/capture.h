// How a captured call feeds its Buffer: the query recorder that a data source finds in the call's
// context, and the contextual HTTP client middleware "sdk-har-capture" that records every exchange
// of the clients that run the context's middlewares.
#pragma once

#include <memory>
#include <string_view>

#include "core/context.h"
#include "har/buffer.h"
#include "har/document.h"
#include "httpclient/options.h"

namespace cv::har {

inline constexpr std::string_view kCaptureMiddlewareName = "sdk-har-capture";

// Where a data source that runs statements reports them. Safe to call from any thread of the call.
class QueryRecorder {
 public:
  virtual ~QueryRecorder() = default;
  virtual void Record(const Interaction& interaction) = 0;
};

[[nodiscard]] Context WithQueryRecorder(const Context& ctx,
                                        std::shared_ptr<QueryRecorder> recorder);
// The recorder of the call, or nullptr when the call is not captured; valid while `ctx` (or a
// copy of it) lives.
QueryRecorder* QueryRecorderFromContext(const Context& ctx);

// Records each exchange into `buffer`: the request body is captured before sending, the response
// body while the entry is built; the caller still gets the request's answer or error unchanged and
// reads the whole body (or the body's own read error) as without the capture.
[[nodiscard]] httpclient::MiddlewarePtr NewCaptureMiddleware(std::shared_ptr<Buffer> buffer);

// `ctx` with the capture middleware and a query recorder, both feeding `buffer`.
[[nodiscard]] Context WithCapture(const Context& ctx, std::shared_ptr<Buffer> buffer);

}  // namespace cv::har
