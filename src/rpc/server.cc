#include "rpc/server.h"

#include <absl/synchronization/mutex.h>
#include <grpcpp/resource_quota.h>

namespace cv::rpc {
namespace {

// gRPC's synchronous server keeps at most this many idle threads and starts a new one whenever
// fewer than the minimum are waiting. With its defaults (one and two) a dashboard's burst of
// concurrent queries creates and ends a thread for nearly every call; keeping idle threads
// costs only their stacks.
constexpr int kMinIdlePollers = 2;
constexpr int kMaxIdlePollers = 64;

// Every running call holds a server thread. Without a bound, a burst against a stalled Graphite
// grows one thread per call for as long as the burst lasts; past this many, a call is refused at
// once with RESOURCE_EXHAUSTED instead, which the host reports for that query alone.
constexpr int kMaxServerThreads = 256;

}  // namespace

void ConfigureServerBuilder(grpc::ServerBuilder& builder, const ServerOptions& options) {
  // Debian's Abseil is built with lock-order tracking on, which makes every lock inside gRPC
  // update a global graph; it only reports, so the served path does without it.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  builder.SetSyncServerOption(grpc::ServerBuilder::SyncServerOption::MIN_POLLERS, kMinIdlePollers);
  builder.SetSyncServerOption(grpc::ServerBuilder::SyncServerOption::MAX_POLLERS, kMaxIdlePollers);
  grpc::ResourceQuota quota("cv-server");
  quota.SetMaxThreads(kMaxServerThreads);
  builder.SetResourceQuota(quota);
  if (options.settings.max_send_message_bytes > 0)
    builder.SetMaxSendMessageSize(options.settings.max_send_message_bytes);
  builder.SetMaxReceiveMessageSize(options.settings.max_receive_message_bytes > 0
                                       ? options.settings.max_receive_message_bytes
                                       : kDefaultMaxReceiveMessageBytes);
  if (!options.interceptors.empty()) {
    std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> factories;
    for (const auto& make : options.interceptors) {
      if (auto factory = make()) factories.push_back(std::move(factory));
    }
    builder.experimental().SetInterceptorCreators(std::move(factories));
  }
}

}  // namespace cv::rpc
