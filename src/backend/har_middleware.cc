/*
 * Wraps query handling so that a data query carrying the capture header has its HTTP traffic
 * recorded and returned as one extra answer. The factory builds one handler per chain. That
 * handler puts a fresh buffer into the call's context, runs the inner handler, then turns the
 * buffer into a document stored in the metadata of a frame. Queries without the header take the
 * plain path, and no state is kept from one query to the next.
 */
#include "backend/har_middleware.h"

#include <string>

#include "core/json_writer.h"
#include "data/frame.h"
#include "data/frame_meta.h"
#include "har/buffer.h"
#include "har/capture.h"

namespace cv::backend {

namespace {

bool captureRequested(const QueryDataRequest& req) {
  if (!req.Headers) return false;
  auto it = req.Headers->find(std::string(kHARCaptureHeader));
  return it != req.Headers->end() && it->second == "true";
}

std::string captureRefID(const QueryDataRequest& req) {
  // The UID is added only when settings exist and hold one: UID "abc" gives "__har__abc",
  // otherwise the bare prefix is the refID.
  std::string id(kHARRefIDPrefix);
  const auto& settings = req.PluginContext.DataSourceInstanceSettings;
  if (settings && !settings->UID.empty()) id += settings->UID;
  return id;
}

std::string customMeta(const std::string& document, const Error* query_error) {
  std::string out;
  json::Writer w(out);
  w.BeginObject().Key("har").String(document);
  if (query_error != nullptr) w.Key("queryError").String(query_error->Text());
  w.EndObject();
  return out;
}

class HARCaptureHandler final : public BaseHandler {
 public:
  HARCaptureHandler(std::shared_ptr<Handler> next, log::Logger logger)
      : BaseHandler(std::move(next)), logger_(std::move(logger)) {}

  Result<QueryDataResponse> QueryData(const Context& ctx, const QueryDataRequest& req) override {
    if (!captureRequested(req)) return next().QueryData(ctx, req);

    auto buffer =
        std::make_shared<har::Buffer>(har::kDefaultMaxBodyBytes, har::kDefaultMaxTotalBytes);
    Result<QueryDataResponse> result = next().QueryData(har::WithCapture(ctx, buffer), req);
    // With nothing recorded, or a document that cannot be built, the inner result goes back as it
    // was, so a failure here is still a call error.
    if (buffer->Len() == 0) return result;
    Result<std::string> document = buffer->ToHARString();
    if (!document) return result;

    const std::string ref_id = captureRefID(req);
    // Must run before the result is moved from below, because the clash path returns it whole.
    if (result && result->responses && result->responses->contains(ref_id)) {
      logger_.Warn(
          "HAR capture: reserved refID already used by the plugin response; skipping capture "
          "frame to avoid overwriting real data",
          {{"refID", ref_id}});
      return result;
    }

    // Holds the error by value: its address goes to customMeta and a copy goes into the capture
    // answer.
    std::optional<Error> query_error;
    QueryDataResponse response;
    if (result) {
      response = *std::move(result);
    } else {
      query_error = result.error();
      response.format = req.Format;
    }
    auto frame = std::make_shared<data::Frame>(ref_id);
    data::FrameMeta meta;
    meta.custom = customMeta(*document, query_error ? &*query_error : nullptr);
    frame->SetMeta(std::move(meta));

    DataResponse capture;
    capture.frames = data::Frames{std::move(frame)};
    capture.error = query_error;
    // A failed query starts from an empty response, so the map may not exist yet.
    if (!response.responses) response.responses.emplace();
    response.responses->emplace(ref_id, std::move(capture));
    return response;
  }

 private:
  log::Logger logger_;
};

}  // namespace

std::shared_ptr<HandlerMiddleware> NewHARCaptureMiddleware(log::Logger logger) {
  return HandlerMiddlewareFunc(
      [logger = std::move(logger)](std::shared_ptr<Handler> next) -> std::shared_ptr<Handler> {
        // The logger is copied, not moved, so the same middleware can build further handlers.
        return std::make_shared<HARCaptureHandler>(std::move(next), logger);
      });
}

}  // namespace cv::backend
