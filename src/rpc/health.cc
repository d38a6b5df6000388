#include "rpc/health.h"

#include <chrono>

#include "rpc/recovery.h"

namespace cv::rpc {
namespace {
using grpc::health::v1::HealthCheckResponse;
// A sync server call learns of its cancellation only by polling.
constexpr auto kCancelPoll = std::chrono::milliseconds(100);
// List may be asked of a server with any number of names; answering a huge map is refused.
constexpr size_t kMaxListed = 100;
}  // namespace

HealthService::HealthService() {
  statuses_[""] = HealthCheckResponse::SERVING;
}

void HealthService::SetStatus(const std::string& service, ServingStatus status) {
  std::lock_guard lock(mu_);
  // Later updates are dropped, so no service can return to SERVING after Shutdown.
  if (shut_down_) return;
  statuses_[service] = status;
  changed_.notify_all();
}

void HealthService::Shutdown() {
  std::lock_guard lock(mu_);
  shut_down_ = true;
  for (auto& [name, status] : statuses_) status = HealthCheckResponse::NOT_SERVING;
  changed_.notify_all();
}

grpc::Status HealthService::Check(grpc::ServerContext*,
                                  const grpc::health::v1::HealthCheckRequest* request,
                                  grpc::health::v1::HealthCheckResponse* response) {
  return RunRecovered([&] {
    std::lock_guard lock(mu_);
    auto it = statuses_.find(request->service());
    // Check fails for an unknown name, while Watch reports SERVICE_UNKNOWN and keeps waiting,
    // since the name may be set later.
    if (it == statuses_.end()) return grpc::Status(grpc::StatusCode::NOT_FOUND, "unknown service");
    response->set_status(it->second);
    return grpc::Status::OK;
  });
}

grpc::Status HealthService::List(grpc::ServerContext*, const grpc::health::v1::HealthListRequest*,
                                 grpc::health::v1::HealthListResponse* response) {
  return RunRecovered([&] {
    std::lock_guard lock(mu_);
    if (statuses_.size() > kMaxListed)
      return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                          "server health list exceeds maximum capacity");
    for (const auto& [name, status] : statuses_)
      (*response->mutable_statuses())[name].set_status(status);
    return grpc::Status::OK;
  });
}

grpc::Status HealthService::Watch(
    grpc::ServerContext* context, const grpc::health::v1::HealthCheckRequest* request,
    grpc::ServerWriter<grpc::health::v1::HealthCheckResponse>* writer) {
  return RunRecovered([&] {
    std::unique_lock lock(mu_);
    bool first = true;
    ServingStatus last = HealthCheckResponse::UNKNOWN;
    for (;;) {
      auto it = statuses_.find(request->service());
      ServingStatus now = it == statuses_.end() ? HealthCheckResponse::SERVICE_UNKNOWN : it->second;
      if (first || now != last) {
        HealthCheckResponse msg;
        msg.set_status(now);
        lock.unlock();
        bool sent = writer->Write(msg);
        lock.lock();
        if (!sent) return grpc::Status(grpc::StatusCode::CANCELLED, "stream closed");
        first = false;
        last = now;
        continue;  // the status may have changed (or serving ended) while the lock was free
      }
      if (shut_down_) return grpc::Status::OK;
      if (context->IsCancelled())
        return grpc::Status(grpc::StatusCode::CANCELLED, "watch cancelled");
      changed_.wait_for(lock, kCancelPoll);
    }
  });
}

}  // namespace cv::rpc
