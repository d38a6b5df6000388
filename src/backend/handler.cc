#include "backend/handler.h"

#include <fmt/format.h>

#include "backend/grpc_status.h"
#include "data/data_response.h"

namespace cv::backend {

// Fills the error kind while it is still mutable, then hands it over as a pointer to const, so
// copies of the Error can share it without one changing it for another. ToGrpcStatus later finds
// this kind in an error chain and takes the code and details from it.
Error GrpcStatus(int code, std::string message, std::string details) {
  auto kind = std::make_shared<GrpcStatusError>();
  kind->code = code;
  kind->message = std::move(message);
  kind->details = std::move(details);
  return Error(std::shared_ptr<const ErrorKind>(std::move(kind)));
}

Error Unimplemented() {
  return GrpcStatus(kGrpcCodeUnimplemented, "unimplemented");
}

// ---- BaseHandler ----

BaseHandler::BaseHandler(std::shared_ptr<Handler> next) : next_(std::move(next)) {
  // Checked once here so that next() and all the forwards below can dereference the pointer
  // without a test. A null handler therefore fails while the chain is being built, not during a
  // call.
  if (!next_) throw ProgrammingError("next handler cannot be nil");
}

// For a plain link that changes nothing; a null next throws from the constructor, as it does for
// derived middlewares.
std::shared_ptr<BaseHandler> NewBaseHandler(std::shared_ptr<Handler> next) {
  return std::make_shared<BaseHandler>(std::move(next));
}

// Passes on the very Context it was given. A middleware that wants to hand values down has to
// override the operation and call next() with a derived Context, as the forwarding middlewares do.
Result<QueryDataResponse> BaseHandler::QueryData(const Context& ctx, const QueryDataRequest& req) {
  return next_->QueryData(ctx, req);
}
// Results leave through writer while the call is still running; the returned Status tells only how
// it ended. An override that wants to see or change the data has to pass its own writer down.
Status BaseHandler::QueryChunkedData(const Context& ctx, const QueryChunkedDataRequest& req,
                                     ChunkedDataWriter& writer) {
  return next_->QueryChunkedData(ctx, req, writer);
}
Result<CheckHealthResult> BaseHandler::CheckHealth(const Context& ctx,
                                                   const CheckHealthRequest& req) {
  return next_->CheckHealth(ctx, req);
}
// As with chunked data, the answer goes through sender, so parts of it may already have been sent
// when an error comes back.
Status BaseHandler::CallResource(const Context& ctx, const CallResourceRequest& req,
                                 CallResourceResponseSender& sender) {
  return next_->CallResource(ctx, req, sender);
}
Result<CollectMetricsResult> BaseHandler::CollectMetrics(const Context& ctx,
                                                         const CollectMetricsRequest& req) {
  return next_->CollectMetrics(ctx, req);
}
Result<SubscribeStreamResponse> BaseHandler::SubscribeStream(const Context& ctx,
                                                             const SubscribeStreamRequest& req) {
  return next_->SubscribeStream(ctx, req);
}
Result<PublishStreamResponse> BaseHandler::PublishStream(const Context& ctx,
                                                         const PublishStreamRequest& req) {
  return next_->PublishStream(ctx, req);
}
// Returns only when the stream has ended, so code that an override places after this call runs at
// the end of the stream, not at its start.
Status BaseHandler::RunStream(const Context& ctx, const RunStreamRequest& req,
                              StreamSender& sender) {
  return next_->RunStream(ctx, req, sender);
}
Result<ValidationResponse> BaseHandler::ValidateAdmission(const Context& ctx,
                                                          const AdmissionRequest& req) {
  return next_->ValidateAdmission(ctx, req);
}
Result<MutationResponse> BaseHandler::MutateAdmission(const Context& ctx,
                                                      const AdmissionRequest& req) {
  return next_->MutateAdmission(ctx, req);
}
Result<ConversionResponse> BaseHandler::ConvertObjects(const Context& ctx,
                                                       const ConversionRequest& req) {
  return next_->ConvertObjects(ctx, req);
}

// ---- Handlers ----

namespace {
Error absentCapability(std::string_view operation) {
  return GrpcStatus(kGrpcCodeUnimplemented,
                    fmt::format("{} is not offered by this plugin", operation));
}
}  // namespace

// Inside Handlers the name QueryDataHandler means the shared_ptr member, which hides the
// capability class of the same name; the header therefore writes the types with backend::. The
// members must be set before calls begin, since they are read here without a lock.
Result<QueryDataResponse> Handlers::QueryData(const Context& ctx, const QueryDataRequest& req) {
  if (!QueryDataHandler) return Unexpected(absentCapability("QueryData"));
  return QueryDataHandler->QueryData(ctx, req);
}
Status Handlers::QueryChunkedData(const Context& ctx, const QueryChunkedDataRequest& req,
                                  ChunkedDataWriter& writer) {
  // Fails before writer is touched, so the caller has received no partial data.
  if (!QueryChunkedDataHandler) return Unexpected(absentCapability("QueryChunkedData"));
  return QueryChunkedDataHandler->QueryChunkedData(ctx, req, writer);
}
Result<CheckHealthResult> Handlers::CheckHealth(const Context& ctx, const CheckHealthRequest& req) {
  if (!CheckHealthHandler) return Unexpected(absentCapability("CheckHealth"));
  return CheckHealthHandler->CheckHealth(ctx, req);
}
Status Handlers::CallResource(const Context& ctx, const CallResourceRequest& req,
                              CallResourceResponseSender& sender) {
  // Nothing has been sent through sender at this point; the returned error is the whole answer.
  if (!CallResourceHandler) return Unexpected(absentCapability("CallResource"));
  return CallResourceHandler->CallResource(ctx, req, sender);
}
Result<CollectMetricsResult> Handlers::CollectMetrics(const Context& ctx,
                                                      const CollectMetricsRequest& req) {
  if (!CollectMetricsHandler) return Unexpected(absentCapability("CollectMetrics"));
  return CollectMetricsHandler->CollectMetrics(ctx, req);
}
Result<SubscribeStreamResponse> Handlers::SubscribeStream(const Context& ctx,
                                                          const SubscribeStreamRequest& req) {
  // One StreamHandler serves subscribing, publishing and running, so these three operations are
  // present or absent together. The error still names the operation that was called.
  if (!StreamHandler) return Unexpected(absentCapability("SubscribeStream"));
  return StreamHandler->SubscribeStream(ctx, req);
}
Result<PublishStreamResponse> Handlers::PublishStream(const Context& ctx,
                                                      const PublishStreamRequest& req) {
  if (!StreamHandler) return Unexpected(absentCapability("PublishStream"));
  return StreamHandler->PublishStream(ctx, req);
}
Status Handlers::RunStream(const Context& ctx, const RunStreamRequest& req, StreamSender& sender) {
  if (!StreamHandler) return Unexpected(absentCapability("RunStream"));
  return StreamHandler->RunStream(ctx, req, sender);
}
Result<ValidationResponse> Handlers::ValidateAdmission(const Context& ctx,
                                                       const AdmissionRequest& req) {
  // Validation and mutation share one capability in the same way: a plugin that offers either has
  // to implement both.
  if (!AdmissionHandler) return Unexpected(absentCapability("ValidateAdmission"));
  return AdmissionHandler->ValidateAdmission(ctx, req);
}
Result<MutationResponse> Handlers::MutateAdmission(const Context& ctx,
                                                   const AdmissionRequest& req) {
  if (!AdmissionHandler) return Unexpected(absentCapability("MutateAdmission"));
  return AdmissionHandler->MutateAdmission(ctx, req);
}
Result<ConversionResponse> Handlers::ConvertObjects(const Context& ctx,
                                                    const ConversionRequest& req) {
  if (!ConversionHandler) return Unexpected(absentCapability("ConvertObjects"));
  return ConversionHandler->ConvertObjects(ctx, req);
}

// ---- middlewares ----

namespace {
// Turns a plain function into a middleware, so that one needing constructor arguments, such as a
// logger, can capture them in a lambda instead of having its own factory class.
class FuncMiddleware final : public HandlerMiddleware {
 public:
  explicit FuncMiddleware(HandlerMiddlewareFn fn) : fn_(std::move(fn)) {}
  std::shared_ptr<Handler> CreateHandlerMiddleware(std::shared_ptr<Handler> next) override {
    // Runs the function anew for each chain, handing over ownership of next. The function is
    // const-callable and kept, so its captures must remain usable after the first call.
    return fn_(std::move(next));
  }

 private:
  HandlerMiddlewareFn fn_;
};
}  // namespace

// An empty fn is accepted here and throws std::bad_function_call only when the chain is built.
std::shared_ptr<HandlerMiddleware> HandlerMiddlewareFunc(HandlerMiddlewareFn fn) {
  return std::make_shared<FuncMiddleware>(std::move(fn));
}

}  // namespace cv::backend
