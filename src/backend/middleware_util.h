// A middleware that treats every operation but one alike keeps its logic in one template; this
// base routes all operations except chunked data queries (which every such middleware of ours
// passes through) to `Derived::around(ctx, req, call)`, where `call(ctx)` runs the next handler.
#pragma once

#include "backend/error_source.h"
#include "backend/handler.h"
#include "errsource/errsource.h"

namespace cv::backend {

template <class Derived>
class UniformMiddleware : public BaseHandler {
 public:
  using BaseHandler::BaseHandler;

  Result<QueryDataResponse> QueryData(const Context& ctx, const QueryDataRequest& req) override {
    return self().around(ctx, req, [&](const Context& c) { return next().QueryData(c, req); });
  }
  Result<CheckHealthResult> CheckHealth(const Context& ctx,
                                        const CheckHealthRequest& req) override {
    return self().around(ctx, req, [&](const Context& c) { return next().CheckHealth(c, req); });
  }
  Status CallResource(const Context& ctx, const CallResourceRequest& req,
                      CallResourceResponseSender& sender) override {
    return self().around(ctx, req,
                         [&](const Context& c) { return next().CallResource(c, req, sender); });
  }
  Result<CollectMetricsResult> CollectMetrics(const Context& ctx,
                                              const CollectMetricsRequest& req) override {
    return self().around(ctx, req, [&](const Context& c) { return next().CollectMetrics(c, req); });
  }
  Result<SubscribeStreamResponse> SubscribeStream(const Context& ctx,
                                                  const SubscribeStreamRequest& req) override {
    return self().around(ctx, req,
                         [&](const Context& c) { return next().SubscribeStream(c, req); });
  }
  Result<PublishStreamResponse> PublishStream(const Context& ctx,
                                              const PublishStreamRequest& req) override {
    return self().around(ctx, req, [&](const Context& c) { return next().PublishStream(c, req); });
  }
  Status RunStream(const Context& ctx, const RunStreamRequest& req, StreamSender& sender) override {
    return self().around(ctx, req,
                         [&](const Context& c) { return next().RunStream(c, req, sender); });
  }
  Result<ValidationResponse> ValidateAdmission(const Context& ctx,
                                               const AdmissionRequest& req) override {
    return self().around(ctx, req,
                         [&](const Context& c) { return next().ValidateAdmission(c, req); });
  }
  Result<MutationResponse> MutateAdmission(const Context& ctx,
                                           const AdmissionRequest& req) override {
    return self().around(ctx, req,
                         [&](const Context& c) { return next().MutateAdmission(c, req); });
  }
  Result<ConversionResponse> ConvertObjects(const Context& ctx,
                                            const ConversionRequest& req) override {
    return self().around(ctx, req, [&](const Context& c) { return next().ConvertObjects(c, req); });
  }

 private:
  // The cast holds only if Derived is the very class that inherits from
  // UniformMiddleware<Derived>. `around` is found at compile time and need not be virtual.
  Derived& self() { return static_cast<Derived&>(*this); }
};

// The request status that logging and metrics report: data queries look into the response's
// entries, every other operation at its error alone.
inline errsource::RequestStatus RequestStatusOf(const Result<QueryDataResponse>& result) {
  return result ? RequestStatusFromQueryDataResponse(&*result, nullptr)
                : RequestStatusFromQueryDataResponse(nullptr, &result.error());
}
template <class T>
errsource::RequestStatus RequestStatusOf(const Result<T>& result) {
  return errsource::RequestStatusFromError(result ? nullptr : &result.error());
}

// M must be constructible from the next handler's shared_ptr. Each run of the returned factory
// builds a separate M around the handler it is given.
template <class M>
std::shared_ptr<HandlerMiddleware> MiddlewareOf() {
  return HandlerMiddlewareFunc([](std::shared_ptr<Handler> next) -> std::shared_ptr<Handler> {
    return std::make_shared<M>(std::move(next));
  });
}

}  // namespace cv::backend
