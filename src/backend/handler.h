// The handler capabilities through which every host call passes, the Handler that offers all of
// them, and the middlewares that wrap one Handler in another. One chain is built at start and
// shared by all calls: every operation may be called from many threads at once, so handlers keep
// per-call state in the call's Context, never in members.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "backend/records.h"
#include "core/context.h"
#include "core/error.h"
#include "data/frame.h"

namespace cv::backend {

// Where a chunked handler writes its results; one writer per call. Operations are serialised by
// the writer, so a handler may write from several threads.
class ChunkedDataWriter {
 public:
  virtual ~ChunkedDataWriter() = default;
  // Sends one frame of query `ref_id` under `frame_id`; sets the frame's RefID to `ref_id`.
  // Fails with "missing refID identifier" / "missing frame identifier" and sends nothing.
  virtual Status WriteFrame(const Context& ctx, std::string_view ref_id, std::string_view frame_id,
                            data::Frame& frame) = 0;
  // Sends one error of query `ref_id` with `status` as it is.
  virtual Status WriteError(const Context& ctx, std::string_view ref_id, int status,
                            const std::optional<Error>& err) = 0;
};

// Where a resource handler sends its answer: the first message carries status and headers, later
// ones further pieces of the body.
class CallResourceResponseSender {
 public:
  virtual ~CallResourceResponseSender() = default;
  virtual Status Send(const CallResourceResponse& response) = 0;
};

class CallResourceResponseSenderFunc final : public CallResourceResponseSender {
 public:
  explicit CallResourceResponseSenderFunc(std::function<Status(const CallResourceResponse&)> fn)
      : fn_(std::move(fn)) {}
  Status Send(const CallResourceResponse& response) override { return fn_(response); }

 private:
  std::function<Status(const CallResourceResponse&)> fn_;
};

class StreamSender;  // stream_sender.h

class QueryDataHandler {
 public:
  virtual ~QueryDataHandler() = default;
  virtual Result<QueryDataResponse> QueryData(const Context& ctx, const QueryDataRequest& req) = 0;
};

class QueryChunkedDataHandler {
 public:
  virtual ~QueryChunkedDataHandler() = default;
  virtual Status QueryChunkedData(const Context& ctx, const QueryChunkedDataRequest& req,
                                  ChunkedDataWriter& writer) = 0;
};

class CheckHealthHandler {
 public:
  virtual ~CheckHealthHandler() = default;
  virtual Result<CheckHealthResult> CheckHealth(const Context& ctx,
                                                const CheckHealthRequest& req) = 0;
};

class CallResourceHandler {
 public:
  virtual ~CallResourceHandler() = default;
  virtual Status CallResource(const Context& ctx, const CallResourceRequest& req,
                              CallResourceResponseSender& sender) = 0;
};

class CollectMetricsHandler {
 public:
  virtual ~CollectMetricsHandler() = default;
  virtual Result<CollectMetricsResult> CollectMetrics(const Context& ctx,
                                                      const CollectMetricsRequest& req) = 0;
};

class StreamHandler {
 public:
  virtual ~StreamHandler() = default;
  virtual Result<SubscribeStreamResponse> SubscribeStream(const Context& ctx,
                                                          const SubscribeStreamRequest& req) = 0;
  virtual Result<PublishStreamResponse> PublishStream(const Context& ctx,
                                                      const PublishStreamRequest& req) = 0;
  // Lasts as long as the stream runs; should return once ctx is done.
  virtual Status RunStream(const Context& ctx, const RunStreamRequest& req,
                           StreamSender& sender) = 0;
};

class AdmissionHandler {
 public:
  virtual ~AdmissionHandler() = default;
  virtual Result<ValidationResponse> ValidateAdmission(const Context& ctx,
                                                       const AdmissionRequest& req) = 0;
  virtual Result<MutationResponse> MutateAdmission(const Context& ctx,
                                                   const AdmissionRequest& req) = 0;
};

class ConversionHandler {
 public:
  virtual ~ConversionHandler() = default;
  virtual Result<ConversionResponse> ConvertObjects(const Context& ctx,
                                                    const ConversionRequest& req) = 0;
};

// Not part of Handler: the conversion service calls it directly, outside the chain.
class QueryConversionHandler {
 public:
  virtual ~QueryConversionHandler() = default;
  virtual Result<QueryConversionResponse> ConvertQueryDataRequest(const Context& ctx,
                                                                  const QueryDataRequest& req) = 0;
};

// All eleven operations. Every middleware and the outermost layer are Handlers.
class Handler : public QueryDataHandler,
                public QueryChunkedDataHandler,
                public CheckHealthHandler,
                public CallResourceHandler,
                public CollectMetricsHandler,
                public StreamHandler,
                public AdmissionHandler,
                public ConversionHandler {};

// Forwards every operation unchanged; a middleware derives from it and overrides what it changes.
class BaseHandler : public Handler {
 public:
  explicit BaseHandler(std::shared_ptr<Handler> next);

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

 protected:
  Handler& next() const { return *next_; }

 private:
  std::shared_ptr<Handler> next_;
};

std::shared_ptr<BaseHandler> NewBaseHandler(std::shared_ptr<Handler> next);

// The capabilities given to the framework, routed by operation. An operation whose capability is
// absent answers with the gRPC status Unimplemented (the services of absent capabilities are not
// registered, so no host call reaches that answer).
struct Handlers final : Handler {
  std::shared_ptr<backend::QueryDataHandler> QueryDataHandler;
  std::shared_ptr<backend::QueryChunkedDataHandler> QueryChunkedDataHandler;
  std::shared_ptr<backend::CheckHealthHandler> CheckHealthHandler;
  std::shared_ptr<backend::CallResourceHandler> CallResourceHandler;
  std::shared_ptr<backend::CollectMetricsHandler> CollectMetricsHandler;
  std::shared_ptr<backend::StreamHandler> StreamHandler;
  std::shared_ptr<backend::AdmissionHandler> AdmissionHandler;
  std::shared_ptr<backend::ConversionHandler> ConversionHandler;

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
};

class HandlerMiddleware {
 public:
  virtual ~HandlerMiddleware() = default;
  // Returns a Handler that wraps `next`.
  virtual std::shared_ptr<Handler> CreateHandlerMiddleware(std::shared_ptr<Handler> next) = 0;
};

using HandlerMiddlewareFn = std::function<std::shared_ptr<Handler>(std::shared_ptr<Handler>)>;
std::shared_ptr<HandlerMiddleware> HandlerMiddlewareFunc(HandlerMiddlewareFn fn);

using HandlerMiddlewares = std::vector<std::shared_ptr<HandlerMiddleware>>;

}  // namespace cv::backend
