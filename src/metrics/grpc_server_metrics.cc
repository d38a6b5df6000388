/*
 * Counts and times the RPCs of a gRPC server through an interceptor. For each call with a proper
 * method path the factory asks ServerMetrics::Begin for a Call, which counts the start and is
 * moved into a new interceptor. The interceptor reports messages and the final status to that Call
 * as gRPC passes its hook points. End then records the status code and the duration once, whether
 * it is reached from the status hook or from the destructor.
 */
#include "metrics/grpc_server_metrics.h"

#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <grpcpp/support/interceptor.h>

namespace cv::metrics {

namespace {

using grpc::experimental::InterceptionHookPoints;

// "/pkg.Svc/Get" gives "pkg.Svc" and "Get"; a further slash would stay in the method part. The
// views point into the argument, so they hold only while its text lives.
std::pair<std::string_view, std::string_view> splitMethod(std::string_view full) {
  if (full.starts_with('/')) full.remove_prefix(1);
  const std::size_t slash = full.find('/');
  if (slash == std::string_view::npos) return {"unknown", "unknown"};
  return {full.substr(0, slash), full.substr(slash + 1)};
}

GrpcCallKind kindOf(grpc::experimental::ServerRpcInfo::Type type) {
  using Type = grpc::experimental::ServerRpcInfo::Type;
  switch (type) {
    case Type::UNARY:
      return GrpcCallKind::Unary;
    case Type::CLIENT_STREAMING:
      return GrpcCallKind::ClientStream;
    case Type::SERVER_STREAMING:
      return GrpcCallKind::ServerStream;
    case Type::BIDI_STREAMING:
      return GrpcCallKind::BidiStream;
  }
  // Reached only by a value outside the listed types, which is then counted as bidirectional.
  return GrpcCallKind::BidiStream;
}

// One interceptor serves one RPC, so its Call lives as long as the interceptor and is ended by its
// destructor at the latest.
class MetricsInterceptor final : public grpc::experimental::Interceptor {
 public:
  explicit MetricsInterceptor(ServerMetrics::Call call) : call_(std::move(call)) {}

  void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override {
    // An end of the client's stream also arrives here, without a message.
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::POST_RECV_MESSAGE) &&
        methods->GetRecvMessage() != nullptr) {
      call_.MessageReceived();
    }
    // One batch can carry several hook points at once, so these are separate tests rather than a
    // chain of else branches. A message whose send failed is not counted.
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::POST_SEND_MESSAGE) &&
        methods->GetSendMessageStatus()) {
      call_.MessageSent();
    }
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::PRE_SEND_STATUS)) {
      // The code is taken before the status goes out, so the measured time leaves out sending it.
      call_.End(methods->GetSendStatus().error_code());
    }
    // Needed for every batch, whichever hooks it carried; without it the RPC would not go on.
    methods->Proceed();
  }

 private:
  ServerMetrics::Call call_;
};

class MetricsInterceptorFactory final
    : public grpc::experimental::ServerInterceptorFactoryInterface {
 public:
  explicit MetricsInterceptorFactory(std::shared_ptr<const ServerMetrics> metrics)
      : metrics_(std::move(metrics)) {}

  grpc::experimental::Interceptor* CreateServerInterceptor(
      grpc::experimental::ServerRpcInfo* info) override {
    // A method the server does not offer comes as "unknown" rather than "/Service/Method"; the
    // server answers it with Unimplemented before any handler runs, and it is not counted, as
    // the standard instrumentation never sees such calls.
    const char* method = info->method();
    // Returning null tells gRPC that this call gets no interceptor from this factory.
    if (method == nullptr || method[0] != '/') return nullptr;
    // gRPC takes ownership of the returned pointer and deletes the interceptor when the call is
    // done.
    return new MetricsInterceptor(metrics_->Begin(method, kindOf(info->type())));
  }

 private:
  // Each Call keeps a plain pointer to the ServerMetrics, and this shared ownership keeps that
  // object alive while the factory exists.
  std::shared_ptr<const ServerMetrics> metrics_;
};

}  // namespace

std::string_view GrpcTypeLabel(GrpcCallKind kind) {
  switch (kind) {
    case GrpcCallKind::Unary:
      return "unary";
    case GrpcCallKind::ClientStream:
      return "client_stream";
    case GrpcCallKind::ServerStream:
      return "server_stream";
    case GrpcCallKind::BidiStream:
      return "bidi_stream";
  }
  return "unknown";
}

std::string GrpcCodeName(grpc::StatusCode code) {
  // Indexed by the numeric status code, so the order must follow gRPC's numbering: 5 gives
  // "NotFound". Numbers outside 0 to 16 take the fallback, so 17 gives "Code(17)".
  static constexpr std::string_view kNames[] = {
      "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated"};
  const auto n = static_cast<int>(code);
  if (n >= 0 && n < static_cast<int>(std::size(kNames))) return std::string(kNames[n]);
  return fmt::format("Code({})", n);
}

ServerMetrics::ServerMetrics(Registry& registry) {
  const std::vector<std::string> labels{"grpc_type", "grpc_service", "grpc_method"};
  // Registers the vector and returns the same shared pointer, so the member updates the very
  // object that was registered.
  const auto define = [&](auto vec) {
    registry.Register(vec);
    return vec;
  };
  started_ = define(std::make_shared<CounterVec>(
      Opts{"", "", "grpc_server_started_total", "Total number of RPCs started on the server."},
      labels));
  // The label order here must match the order of the values passed to WithLabelValues in End,
  // where the code comes last.
  handled_ = define(std::make_shared<CounterVec>(
      Opts{"", "", "grpc_server_handled_total",
           "Total number of RPCs completed on the server, regardless of success or failure."},
      std::vector<std::string>{"grpc_type", "grpc_service", "grpc_method", "grpc_code"}));
  received_ = define(std::make_shared<CounterVec>(
      Opts{"", "", "grpc_server_msg_received_total",
           "Total number of RPC stream messages received on the server."},
      labels));
  sent_ = define(
      std::make_shared<CounterVec>(Opts{"", "", "grpc_server_msg_sent_total",
                                        "Total number of gRPC stream messages sent by the server."},
                                   labels));
  handling_ = define(std::make_shared<HistogramVec>(
      HistogramOpts{Opts{"", "", "grpc_server_handling_seconds",
                         "Histogram of response latency (seconds) of gRPC that had been "
                         "application-level handled by the server."},
                    DefBuckets()},
      labels));
}

ServerMetrics::Call ServerMetrics::Begin(std::string_view full_method, GrpcCallKind kind) const {
  const auto [service, method] = splitMethod(full_method);
  // Built before the start is counted, because the next line takes its label values from the Call.
  Call call(*this, GrpcTypeLabel(kind), service, method);
  started_->WithLabelValues({call.type_, call.service_, call.method_}).Inc();
  return call;
}

// Looks up three series once and keeps pointers to them for the whole call; the handled counter
// has to wait for End, as its labels include the status code. The lookups read type_, service_ and
// method_, and members are initialized in declaration order, so the class must declare those three
// first.
ServerMetrics::Call::Call(const ServerMetrics& metrics, std::string_view type,
                          std::string_view service, std::string_view method)
    : metrics_(&metrics),
      type_(type),
      service_(service),
      method_(method),
      received_(&metrics.received_->WithLabelValues({type_, service_, method_})),
      sent_(&metrics.sent_->WithLabelValues({type_, service_, method_})),
      handling_(&metrics.handling_->WithLabelValues({type_, service_, method_})),
      start_(std::chrono::steady_clock::now()) {}

ServerMetrics::Call::Call(Call&& other) noexcept
    : metrics_(other.metrics_),
      type_(other.type_),
      service_(std::move(other.service_)),
      method_(std::move(other.method_)),
      received_(other.received_),
      sent_(other.sent_),
      handling_(other.handling_),
      start_(other.start_),
      ended_(other.ended_) {
  // Marks the source as ended so that its destructor records nothing; otherwise one RPC would be
  // counted twice, the second time as Unknown.
  other.ended_ = true;
}

ServerMetrics::Call::~Call() {
  // A call that goes away without a status having been reported is still counted as handled, under
  // the code Unknown.
  if (!ended_) End(grpc::StatusCode::UNKNOWN);
}

void ServerMetrics::Call::End(grpc::StatusCode code) {
  // The first code wins: the destructor or a repeated End changes nothing after it.
  if (ended_) return;
  ended_ = true;
  const std::string code_name = GrpcCodeName(code);
  metrics_->handled_->WithLabelValues({type_, service_, method_, code_name}).Inc();
  // Observed in seconds as a fraction, so 250 ms is recorded as 0.25. The steady clock keeps
  // changes of the system time out of the duration.
  handling_->Observe(
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count());
}

std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>
NewServerMetricsInterceptorFactory(std::shared_ptr<const ServerMetrics> metrics) {
  return std::make_unique<MetricsInterceptorFactory>(std::move(metrics));
}

}  // namespace cv::metrics
