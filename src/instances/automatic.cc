#include "instances/automatic.h"

#include <utility>

#include "backend/grpc_status.h"
#include "data/data_response.h"
#include "errsource/errsource.h"

namespace cv::instances {
namespace {

// The lookup error, unchanged.
auto failWith = [](const Error& err) {
  return Unexpected(err);
};

// Finds the call's instance and its Capability, and calls `call` on it. The capability's shared
// pointer keeps the instance alive for the whole call, even if it is replaced meanwhile.
template <class Capability, class Request, class OnFailure, class Call>
auto dispatch(InstanceManager& manager, const Context& ctx, const Request& req,
              OnFailure on_failure, Call call) -> decltype(call(std::declval<Capability&>())) {
  auto instance = manager.Get(ctx, req.PluginContext);
  if (!instance) return on_failure(instance.error());
  auto capability = std::dynamic_pointer_cast<Capability>(*instance);
  if (capability == nullptr) return Unexpected(backend::Unimplemented());
  return call(*capability);
}

}  // namespace

Manager::Manager(std::shared_ptr<InstanceManager> instance_manager)
    : instance_manager_(std::move(instance_manager)) {
  if (instance_manager_ == nullptr) throw ProgrammingError("instance manager cannot be nil");
}

Result<InstancePtr> Manager::Get(const Context& ctx, const backend::PluginContext& plugin_context) {
  return instance_manager_->Get(ctx, plugin_context);
}

Status Manager::Do(const Context& ctx, const backend::PluginContext& plugin_context,
                   const InstanceCallbackFunc& fn) {
  return instance_manager_->Do(ctx, plugin_context, fn);
}

Result<backend::QueryDataResponse> Manager::QueryData(const Context& ctx,
                                                      const backend::QueryDataRequest& req) {
  // An error that names the side at fault becomes the answer of the first query, so the host can
  // show it with its source; the other queries get no entry.
  auto on_failure = [&req](const Error& err) -> Result<backend::QueryDataResponse> {
    const errsource::Source* source = errsource::SourceOf(err);
    if (req.Queries.empty() || source == nullptr) return Unexpected(err);
    backend::DataResponse answer;
    answer.error = err;
    answer.error_source = source->String();
    backend::QueryDataResponse response;
    response.responses.emplace();
    response.responses->emplace(req.Queries.front().RefID, std::move(answer));
    return response;
  };
  return dispatch<backend::QueryDataHandler>(
      *instance_manager_, ctx, req, on_failure,
      [&](backend::QueryDataHandler& h) { return h.QueryData(ctx, req); });
}

Status Manager::QueryChunkedData(const Context& ctx, const backend::QueryChunkedDataRequest& req,
                                 backend::ChunkedDataWriter& writer) {
  return dispatch<backend::QueryChunkedDataHandler>(
      *instance_manager_, ctx, req, failWith,
      [&](backend::QueryChunkedDataHandler& h) { return h.QueryChunkedData(ctx, req, writer); });
}

Result<backend::CheckHealthResult> Manager::CheckHealth(const Context& ctx,
                                                        const backend::CheckHealthRequest& req) {
  auto on_failure = [](const Error& err) -> Result<backend::CheckHealthResult> {
    return backend::CheckHealthResult{backend::HealthStatus::Error, err.Text(), {}};
  };
  return dispatch<backend::CheckHealthHandler>(
      *instance_manager_, ctx, req, on_failure,
      [&](backend::CheckHealthHandler& h) { return h.CheckHealth(ctx, req); });
}

Status Manager::CallResource(const Context& ctx, const backend::CallResourceRequest& req,
                             backend::CallResourceResponseSender& sender) {
  return dispatch<backend::CallResourceHandler>(
      *instance_manager_, ctx, req, failWith,
      [&](backend::CallResourceHandler& h) { return h.CallResource(ctx, req, sender); });
}

Result<backend::SubscribeStreamResponse> Manager::SubscribeStream(
    const Context& ctx, const backend::SubscribeStreamRequest& req) {
  return dispatch<backend::StreamHandler>(
      *instance_manager_, ctx, req, failWith,
      [&](backend::StreamHandler& h) { return h.SubscribeStream(ctx, req); });
}

Result<backend::PublishStreamResponse> Manager::PublishStream(
    const Context& ctx, const backend::PublishStreamRequest& req) {
  return dispatch<backend::StreamHandler>(
      *instance_manager_, ctx, req, failWith,
      [&](backend::StreamHandler& h) { return h.PublishStream(ctx, req); });
}

Status Manager::RunStream(const Context& ctx, const backend::RunStreamRequest& req,
                          backend::StreamSender& sender) {
  return dispatch<backend::StreamHandler>(
      *instance_manager_, ctx, req, failWith,
      [&](backend::StreamHandler& h) { return h.RunStream(ctx, req, sender); });
}

std::shared_ptr<Manager> NewManager(std::shared_ptr<InstanceManager> instance_manager) {
  return std::make_shared<Manager>(std::move(instance_manager));
}

}  // namespace cv::instances
