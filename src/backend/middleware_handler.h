// The outermost layer of the handler chain and the building of the chain. The first middleware of
// the list ends up outermost: with A, B, C a call runs A, B, C, the handler, then C, B, A.
#pragma once

#include <memory>

#include "backend/handler.h"

namespace cv::backend {

// Prepares every call's context (call_context.h) and passes the unchanged request to the chain.
class MiddlewareHandler final : public Handler {
 public:
  explicit MiddlewareHandler(std::shared_ptr<Handler> chain) : chain_(std::move(chain)) {}

  Result<QueryDataResponse> QueryData(const Context& ctx, const QueryDataRequest& req) override;
  Status QueryChunkedData(const Context& ctx, const QueryChunkedDataRequest& req,
                          ChunkedDataWriter& writer) override;
  Result<CheckHealthResult> CheckHealth(const Context& ctx, const CheckHealthRequest& req) override;
  Status CallResource(const Context& ctx, const CallResourceRequest& req,
                      CallResourceResponseSender& sender) override;
  Result<CollectMetricsResult> CollectMetrics(const Context& ctx,
                                              const CollectMetricsRequest& req) override;
  Result<SubscribeStreamResponse> SubscribeStream(const Context& ctx,
                                                  const SubscribeStreamRequest& req) override;
  Result<PublishStreamResponse> PublishStream(const Context& ctx,
                                              const PublishStreamRequest& req) override;
  Status RunStream(const Context& ctx, const RunStreamRequest& req, StreamSender& sender) override;
  Result<ValidationResponse> ValidateAdmission(const Context& ctx,
                                               const AdmissionRequest& req) override;
  Result<MutationResponse> MutateAdmission(const Context& ctx,
                                           const AdmissionRequest& req) override;
  Result<ConversionResponse> ConvertObjects(const Context& ctx,
                                            const ConversionRequest& req) override;

 private:
  std::shared_ptr<Handler> chain_;
};

// Wraps `final_handler` in the middlewares (last of the list innermost) and the outermost layer.
// Fails with "finalHandler cannot be nil".
Result<std::shared_ptr<MiddlewareHandler>> HandlerFromMiddlewares(
    std::shared_ptr<Handler> final_handler, const HandlerMiddlewares& middlewares);

}  // namespace cv::backend
