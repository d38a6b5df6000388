// The gRPC server metrics of the standard Prometheus instrumentation: calls started and handled
// (by status code name), stream messages received and sent, and the handling time, each labelled
// with grpc_type, grpc_service and grpc_method. One ServerMetrics is created per server
// construction. The interceptor factory counts every call of the server it is installed in; the
// Begin() API is for a layer that cannot use an interceptor. Both are safe from many threads.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include <grpcpp/support/server_interceptor.h>
#include <grpcpp/support/status.h>

#include "metrics/registry.h"
#include "metrics/vec.h"

namespace cv::metrics {

enum class GrpcCallKind { Unary, ClientStream, ServerStream, BidiStream };

// "unary", "client_stream", "server_stream", "bidi_stream".
std::string_view GrpcTypeLabel(GrpcCallKind kind);
// The name of a status code as Go's codes.Code prints it: "OK", "Canceled", "DeadlineExceeded",
// ...; "Code(<n>)" for a number outside the known codes.
std::string GrpcCodeName(grpc::StatusCode code);

class ServerMetrics {
 public:
  // One call from its start to its status. Not shared between threads: the server's events of a
  // call arrive one at a time. A call destroyed without End() counts as handled with Unknown, the
  // code a call ends with when its handler blew up.
  class Call {
   public:
    Call(Call&& other) noexcept;
    Call& operator=(Call&&) = delete;
    ~Call();

    void MessageReceived() { received_->Inc(); }
    void MessageSent() { sent_->Inc(); }
    // Counts the call as handled with `code` and observes its handling time; later calls of End()
    // are ignored, so the first final status wins.
    void End(grpc::StatusCode code);

   private:
    friend class ServerMetrics;
    Call(const ServerMetrics& metrics, std::string_view type, std::string_view service,
         std::string_view method);

    const ServerMetrics* metrics_;
    std::string_view type_;
    std::string service_;
    std::string method_;
    Counter* received_;
    Counter* sent_;
    Histogram* handling_;
    std::chrono::steady_clock::time_point start_;
    bool ended_ = false;
  };

  // Defines the five metrics in `registry`; throws ProgrammingError if they are already there.
  explicit ServerMetrics(Registry& registry = DefaultRegistry());

  // Counts a started call. `full_method` is "/package.Service/Method"; a name without the
  // second "/" is counted under service and method "unknown".
  [[nodiscard]] Call Begin(std::string_view full_method, GrpcCallKind kind) const;

 private:
  std::shared_ptr<CounterVec> started_;
  std::shared_ptr<CounterVec> handled_;
  std::shared_ptr<CounterVec> received_;
  std::shared_ptr<CounterVec> sent_;
  std::shared_ptr<HistogramVec> handling_;
};

// A factory for ServerBuilder::experimental().SetInterceptorCreators(). Put it before the panic
// recovery layer: the interceptor reads the status the server actually sends, so a call that the
// recovery turned into Unknown is counted as Unknown.
std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>
NewServerMetricsInterceptorFactory(std::shared_ptr<const ServerMetrics> metrics);

}  // namespace cv::metrics
