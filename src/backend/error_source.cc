#include "backend/error_source.h"

#include "backend/call_context.h"

namespace cv::backend {

namespace {

// Marks the call downstream when `err` is; a failure to mark replaces the error.
Error markCallError(const Context& ctx, const Error& err) {
  if (!status::IsDownstreamError(err)) return err;
  Status marked = WithDownstreamErrorSource(ctx);
  if (marked) return err;
  return Wrap("failed to set downstream error source: ", Join({marked.error(), err}));
}

template <class T>
Result<T> markResult(const Context& ctx, Result<T> result) {
  if (!result) return Unexpected(markCallError(ctx, result.error()));
  return result;
}

class ErrorSourceMiddleware final : public BaseHandler {
 public:
  using BaseHandler::BaseHandler;

  Result<QueryDataResponse> QueryData(const Context& ctx, const QueryDataRequest& req) override {
    Result<QueryDataResponse> result = next().QueryData(ctx, req);
    if (!result) return Unexpected(markCallError(ctx, result.error()));
    if (!result->responses) return result;

    bool any_downstream = false;
    bool any_other = false;
    for (auto& [ref_id, entry] : *result->responses) {
      if (!entry.error) continue;
      if (!status::Source(entry.error_source).IsValid()) {
        entry.error_source = status::IsDownstreamError(*entry.error)
                                 ? status::Source::Downstream().Raw()
                                 : status::Source::Plugin().Raw();
      }
      if (!status::IsValidStatus(entry.status)) {
        entry.status = status::StatusFromError(*entry.error);
      }
      if (entry.error_source == status::Source::Downstream().Raw()) {
        any_downstream = true;
      } else {
        any_other = true;
      }
    }
    if (any_downstream && !any_other) {
      Status marked = WithDownstreamErrorSource(ctx);
      if (!marked) {
        // The response is kept for the caller; the error says why the source is missing.
        return Unexpected(Wrap("failed to set downstream status source: ", marked.error()));
      }
    }
    return result;
  }

  Status QueryChunkedData(const Context& ctx, const QueryChunkedDataRequest& req,
                          ChunkedDataWriter& writer) override {
    return next().QueryChunkedData(ctx, req, writer);
  }

  Result<CheckHealthResult> CheckHealth(const Context& ctx, const CheckHealthRequest& req) override {
    return markResult(ctx, next().CheckHealth(ctx, req));
  }
  Status CallResource(const Context& ctx, const CallResourceRequest& req,
                      CallResourceResponseSender& sender) override {
    return markResult(ctx, next().CallResource(ctx, req, sender));
  }
  Result<CollectMetricsResult> CollectMetrics(const Context& ctx,
                                              const CollectMetricsRequest& req) override {
    return markResult(ctx, next().CollectMetrics(ctx, req));
  }
  Result<SubscribeStreamResponse> SubscribeStream(const Context& ctx,
                                                  const SubscribeStreamRequest& req) override {
    return markResult(ctx, next().SubscribeStream(ctx, req));
  }
  Result<PublishStreamResponse> PublishStream(const Context& ctx,
                                              const PublishStreamRequest& req) override {
    return markResult(ctx, next().PublishStream(ctx, req));
  }
  Status RunStream(const Context& ctx, const RunStreamRequest& req, StreamSender& sender) override {
    return markResult(ctx, next().RunStream(ctx, req, sender));
  }
  Result<ValidationResponse> ValidateAdmission(const Context& ctx,
                                               const AdmissionRequest& req) override {
    return markResult(ctx, next().ValidateAdmission(ctx, req));
  }
  Result<MutationResponse> MutateAdmission(const Context& ctx,
                                           const AdmissionRequest& req) override {
    return markResult(ctx, next().MutateAdmission(ctx, req));
  }
  Result<ConversionResponse> ConvertObjects(const Context& ctx,
                                            const ConversionRequest& req) override {
    return markResult(ctx, next().ConvertObjects(ctx, req));
  }
};

}  // namespace

std::shared_ptr<HandlerMiddleware> NewErrorSourceMiddleware() {
  return HandlerMiddlewareFunc([](std::shared_ptr<Handler> next) -> std::shared_ptr<Handler> {
    return std::make_shared<ErrorSourceMiddleware>(std::move(next));
  });
}

DataResponse ErrorResponseWithErrorSource(const Error& err) {
  DataResponse r;
  r.error = err;
  if (const status::Source* source = status::SourceOf(err)) r.error_source = source->Raw();
  return r;
}

DataResponse ErrDataResponseWithSource(int status, const status::Source& source,
                                       std::string message) {
  DataResponse r;
  r.error = NewError(std::move(message));
  r.status = status;
  r.error_source = source.Raw();
  return r;
}

status::RequestStatus RequestStatusFromQueryDataResponse(const QueryDataResponse* response,
                                                         const Error* err) {
  if (err != nullptr) return status::RequestStatusFromError(err);
  if (response == nullptr || !response->responses) return status::RequestStatus::Ok;
  status::RequestStatus worst = status::RequestStatus::Ok;
  for (const auto& [ref_id, entry] : *response->responses) {
    if (!entry.error) continue;
    if (!status::IsCancelledError(*entry.error)) return status::RequestStatus::Error;
    worst = status::RequestStatus::Cancelled;
  }
  return worst;
}

}  // namespace cv::backend
