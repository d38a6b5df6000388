#include "backend/middleware_handler.h"

#include "backend/call_context.h"
#include "config/corvane_cfg.h"
#include "data/data_response.h"
#include "httpclient/middleware.h"

namespace cv::backend {

namespace {

// Stacks the values by deriving one context from another, leaving the caller's context as it was.
// The error source cell is set up per call, so calls do not share one.
Context callContext(const Context& ctx, const Endpoint& endpoint, const PluginContext& pc) {
  Context out = WithErrorSourceCell(ctx);
  out = WithEndpoint(out, endpoint);
  out = WithPluginContext(out, pc);
  out = config::WithCorvaneConfig(out, pc.CorvaneConfig);
  out = WithUser(out, pc.User);
  out = WithUserAgent(out, pc.UserAgent);
  // The data source's outgoing requests label their metrics with the endpoint and name the host's
  // user agent; the HTTP client reads both under its own keys.
  out = httpclient::WithEndpointLabel(out, endpoint.String());
  // Without a user agent the key is not set at all, rather than set to an empty string.
  if (pc.UserAgent) out = httpclient::WithHostUserAgent(out, pc.UserAgent->String());
  return out;
}

}  // namespace

Result<std::shared_ptr<MiddlewareHandler>> HandlerFromMiddlewares(
    std::shared_ptr<Handler> final_handler, const HandlerMiddlewares& middlewares) {
  if (!final_handler) return Unexpected(NewError("finalHandler cannot be nil"));
  std::shared_ptr<Handler> h = std::move(final_handler);
  // Wrapping goes from the last entry to the first. For A, B, C the handler is wrapped by C, then
  // B, then A, so A is the first to see a call. An empty list leaves the bare handler as the
  // chain.
  for (auto it = middlewares.rbegin(); it != middlewares.rend(); ++it) {
    h = (*it)->CreateHandlerMiddleware(std::move(h));
  }
  return std::make_shared<MiddlewareHandler>(std::move(h));
}

// The prepared context is a temporary that lives until the chain returns. Code further in that
// needs it for longer must keep its own copy, not a reference. The same holds for the methods
// below.
Result<QueryDataResponse> MiddlewareHandler::QueryData(const Context& ctx,
                                                       const QueryDataRequest& req) {
  return chain_->QueryData(callContext(ctx, kEndpointQueryData, req.PluginContext), req);
}
// The endpoint constant must match the method, since logs and metrics take the call's name from
// it.
Status MiddlewareHandler::QueryChunkedData(const Context& ctx, const QueryChunkedDataRequest& req,
                                           ChunkedDataWriter& writer) {
  return chain_->QueryChunkedData(callContext(ctx, kEndpointQueryChunkedData, req.PluginContext),
                                  req, writer);
}
Result<CheckHealthResult> MiddlewareHandler::CheckHealth(const Context& ctx,
                                                         const CheckHealthRequest& req) {
  return chain_->CheckHealth(callContext(ctx, kEndpointCheckHealth, req.PluginContext), req);
}
Status MiddlewareHandler::CallResource(const Context& ctx, const CallResourceRequest& req,
                                       CallResourceResponseSender& sender) {
  return chain_->CallResource(callContext(ctx, kEndpointCallResource, req.PluginContext), req,
                              sender);
}
Result<CollectMetricsResult> MiddlewareHandler::CollectMetrics(const Context& ctx,
                                                               const CollectMetricsRequest& req) {
  return chain_->CollectMetrics(callContext(ctx, kEndpointCollectMetrics, req.PluginContext), req);
}
Result<SubscribeStreamResponse> MiddlewareHandler::SubscribeStream(
    const Context& ctx, const SubscribeStreamRequest& req) {
  return chain_->SubscribeStream(callContext(ctx, kEndpointSubscribeStream, req.PluginContext),
                                 req);
}
Result<PublishStreamResponse> MiddlewareHandler::PublishStream(const Context& ctx,
                                                               const PublishStreamRequest& req) {
  return chain_->PublishStream(callContext(ctx, kEndpointPublishStream, req.PluginContext), req);
}
// The context temporary stays alive for the whole stream, because it is destroyed only after the
// inner RunStream returns.
Status MiddlewareHandler::RunStream(const Context& ctx, const RunStreamRequest& req,
                                    StreamSender& sender) {
  return chain_->RunStream(callContext(ctx, kEndpointRunStream, req.PluginContext), req, sender);
}
Result<ValidationResponse> MiddlewareHandler::ValidateAdmission(const Context& ctx,
                                                                const AdmissionRequest& req) {
  return chain_->ValidateAdmission(callContext(ctx, kEndpointValidateAdmission, req.PluginContext),
                                   req);
}
// Takes the same request type as ValidateAdmission, so the endpoint in the context is what tells
// the two apart for code that sees only the context and the request.
Result<MutationResponse> MiddlewareHandler::MutateAdmission(const Context& ctx,
                                                            const AdmissionRequest& req) {
  return chain_->MutateAdmission(callContext(ctx, kEndpointMutateAdmission, req.PluginContext),
                                 req);
}
Result<ConversionResponse> MiddlewareHandler::ConvertObjects(const Context& ctx,
                                                             const ConversionRequest& req) {
  return chain_->ConvertObjects(callContext(ctx, kEndpointConvertObjects, req.PluginContext), req);
}

}  // namespace cv::backend
