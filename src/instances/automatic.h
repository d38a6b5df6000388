// The handler that the framework calls for data queries, chunked data queries, health checks,
// resource calls and streams: it finds the call's instance through the instance manager and hands
// the call, unchanged, to the instance's own handler. It keeps no state of its own, so one Manager
// serves all threads.
#pragma once

#include <memory>

#include "backend/handler.h"
#include "instances/instance_manager.h"

namespace cv::instances {

// Answers when the instance cannot be obtained: a health check reports status ERROR with the
// error's text; a data query with at least one query whose error carries an error source answers
// that error under the first query's refId; everything else fails with the lookup error. An
// instance without the operation answers the gRPC status Unimplemented, "unimplemented".
class Manager final : public InstanceManager,
                      public backend::QueryDataHandler,
                      public backend::QueryChunkedDataHandler,
                      public backend::CheckHealthHandler,
                      public backend::CallResourceHandler,
                      public backend::StreamHandler {
 public:
  explicit Manager(std::shared_ptr<InstanceManager> instance_manager);

  Result<InstancePtr> Get(const Context& ctx,
                          const backend::PluginContext& plugin_context) override;
  Status Do(const Context& ctx, const backend::PluginContext& plugin_context,
            const InstanceCallbackFunc& fn) override;

  Result<backend::QueryDataResponse> QueryData(const Context& ctx,
                                               const backend::QueryDataRequest& req) override;
  Status QueryChunkedData(const Context& ctx, const backend::QueryChunkedDataRequest& req,
                          backend::ChunkedDataWriter& writer) override;
  Result<backend::CheckHealthResult> CheckHealth(const Context& ctx,
                                                 const backend::CheckHealthRequest& req) override;
  Status CallResource(const Context& ctx, const backend::CallResourceRequest& req,
                      backend::CallResourceResponseSender& sender) override;
  Result<backend::SubscribeStreamResponse> SubscribeStream(
      const Context& ctx, const backend::SubscribeStreamRequest& req) override;
  Result<backend::PublishStreamResponse> PublishStream(
      const Context& ctx, const backend::PublishStreamRequest& req) override;
  Status RunStream(const Context& ctx, const backend::RunStreamRequest& req,
                   backend::StreamSender& sender) override;

 private:
  std::shared_ptr<InstanceManager> instance_manager_;
};

// Throws ProgrammingError "instance manager cannot be nil" for a null manager.
[[nodiscard]] std::shared_ptr<Manager> NewManager(
    std::shared_ptr<InstanceManager> instance_manager);

}  // namespace cv::instances
