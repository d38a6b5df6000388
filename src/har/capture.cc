/*
 * Connects one captured call to its Buffer along two paths. Statements reach it through a recorder
 * kept in the context, and HTTP exchanges through a middleware that wraps each round trip.
 * WithCapture installs both on one derived context, and each holds a shared reference, so the
 * buffer lives as long as either can still feed it.
 */
#include "har/capture.h"

#include <chrono>

#include "httpclient/middleware.h"

namespace cv::har {

namespace {

// The type itself is the lookup key, and being local to this file it cannot clash with another
// context value.
struct QueryRecorderKey {
  using Type = std::shared_ptr<QueryRecorder>;
};

class BufferRecorder final : public QueryRecorder {
 public:
  explicit BufferRecorder(std::shared_ptr<Buffer> buffer) : buffer_(std::move(buffer)) {}
  void Record(const Interaction& interaction) override {
    buffer_->AddQueryInteraction(interaction);
  }

 private:
  std::shared_ptr<Buffer> buffer_;
};

}  // namespace

Context WithQueryRecorder(const Context& ctx, std::shared_ptr<QueryRecorder> recorder) {
  return ctx.WithValue<QueryRecorderKey>(std::move(recorder));
}

// Null both when no recorder was set and when a null one was stored. The pointer is borrowed from
// the context.
QueryRecorder* QueryRecorderFromContext(const Context& ctx) {
  const auto* recorder = ctx.Value<QueryRecorderKey>();
  return recorder == nullptr ? nullptr : recorder->get();
}

httpclient::MiddlewarePtr NewCaptureMiddleware(std::shared_ptr<Buffer> buffer) {
  return httpclient::NewPerRequestMiddleware(
      std::string(kCaptureMiddlewareName),
      [buffer = std::move(buffer)](const Context& ctx, httpclient::Request req,
                                   httpclient::RoundTripper& next) {
        // Must come before RoundTrip, which takes the request by move and leaves no body to
        // capture.
        const CapturedBody req_body = buffer->DrainRequestBody(req);
        // The entry needs the request as it was sent, the body aside (already captured).
        httpclient::Request sent{req.method, req.url, req.header, {}, req.host};
        // Wall clock for the timestamp; the duration uses the steady clock, which clock
        // adjustments cannot bend.
        const Instant start = std::chrono::time_point_cast<std::chrono::nanoseconds>(
            std::chrono::system_clock::now());
        const auto began = std::chrono::steady_clock::now();
        Result<httpclient::Response> result = next.RoundTrip(ctx, std::move(req));
        const auto duration = std::chrono::steady_clock::now() - began;
        // Takes the result by reference because draining swaps the response body for a replaying
        // reader. The duration is fixed before that, so time spent draining is not counted.
        buffer->AddEntry(ctx, sent, req_body, result, start,
                         std::chrono::duration_cast<std::chrono::nanoseconds>(duration));
        return result;
      });
}

Context WithCapture(const Context& ctx, std::shared_ptr<Buffer> buffer) {
  Context with_recorder = WithQueryRecorder(ctx, std::make_shared<BufferRecorder>(buffer));
  return httpclient::WithContextualMiddleware(with_recorder,
                                              {NewCaptureMiddleware(std::move(buffer))});
}

}  // namespace cv::har
