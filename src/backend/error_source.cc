#include "backend/error_source.h"

#include "backend/call_context.h"
#include "backend/middleware_util.h"

namespace cv::backend {

namespace {

// Marks the call downstream when `err` is; a failure to mark replaces the error.
Error markCallError(const Context& ctx, const Error& err) {
  if (!errsource::IsDownstreamError(err)) return err;
  Status marked = WithDownstreamErrorSource(ctx);
  if (marked) return err;
  return Wrap("failed to set downstream error source: ", Join({marked.error(), err}));
}

class ErrorSourceMiddleware final : public UniformMiddleware<ErrorSourceMiddleware> {
 public:
  using UniformMiddleware::UniformMiddleware;

  // Every operation but data queries (below) and chunked data queries (passed through).
  template <class Req, class Call>
  auto around(const Context& ctx, const Req&, const Call& call) {
    auto result = call(ctx);
    // Operations return either Result<T> or Status; decltype(result) builds the failure in
    // whichever type the call gave back.
    if (!result) return decltype(result)(Unexpected(markCallError(ctx, result.error())));
    return result;
  }

  Result<QueryDataResponse> QueryData(const Context& ctx, const QueryDataRequest& req) override {
    Result<QueryDataResponse> result = next().QueryData(ctx, req);
    if (!result) return Unexpected(markCallError(ctx, result.error()));
    if (!result->responses) return result;

    bool any_downstream = false;
    bool any_other = false;
    for (auto& [ref_id, entry] : *result->responses) {
      if (!entry.error) continue;
      if (!errsource::Source(entry.error_source).IsValid()) {
        entry.error_source = errsource::IsDownstreamError(*entry.error)
                                 ? errsource::Source::Downstream().Raw()
                                 : errsource::Source::Plugin().Raw();
      }
      if (!errsource::IsValidStatus(entry.status)) {
        entry.status = errsource::StatusFromError(*entry.error);
      }
      if (entry.error_source == errsource::Source::Downstream().Raw()) {
        any_downstream = true;
      } else {
        any_other = true;
      }
    }
    if (any_downstream && !any_other) {
      Status marked = WithDownstreamErrorSource(ctx);
      if (!marked) {
        // Only possible outside the chain (the outermost layer puts the cell). A result holds a
        // response or an error, not both, so the error wins.
        return Unexpected(Wrap("failed to set downstream status source: ", marked.error()));
      }
    }
    return result;
  }
};

}  // namespace

std::shared_ptr<HandlerMiddleware> NewErrorSourceMiddleware() {
  return MiddlewareOf<ErrorSourceMiddleware>();
}

DataResponse ErrorResponseWithErrorSource(const Error& err) {
  DataResponse r;
  r.error = err;
  if (const errsource::Source* source = errsource::SourceOf(err)) r.error_source = source->Raw();
  return r;
}

DataResponse ErrDataResponseWithSource(int status, const errsource::Source& source,
                                       std::string message) {
  DataResponse r;
  r.error = NewError(std::move(message));
  r.status = status;
  r.error_source = source.Raw();
  return r;
}

errsource::RequestStatus RequestStatusFromQueryDataResponse(const QueryDataResponse* response,
                                                            const Error* err) {
  if (err != nullptr) return errsource::RequestStatusFromError(err);
  if (response == nullptr || !response->responses) return errsource::RequestStatus::Ok;
  errsource::RequestStatus worst = errsource::RequestStatus::Ok;
  for (const auto& [ref_id, entry] : *response->responses) {
    if (!entry.error) continue;
    if (!errsource::IsCancelledError(*entry.error)) return errsource::RequestStatus::Error;
    worst = errsource::RequestStatus::Cancelled;
  }
  return worst;
}

}  // namespace cv::backend
