/*
 * Starts a span when the metadata of a call arrives, ends it when the status goes out, and lets
 * handler code find it in between. The factory gives each traced call its own interceptor, whose
 * start() takes the parent from the metadata and enters span and baggage in a registry under the
 * address of the server context. ContextWithServerSpan looks them up there by the same address.
 * The registry is shared by the whole process and has its own lock.
 */
#include "tracing/grpc_server_span.h"

#include <mutex>
#include <unordered_map>

#include <grpcpp/support/interceptor.h>

#include "tracing/propagation.h"
#include "tracing/tracing.h"

namespace cv::tracing {

namespace {

using grpc::experimental::InterceptionHookPoints;

constexpr std::string_view kInstrumentationName = "cv.tracing.grpc";

struct CallTrace {
  SpanPtr span;
  Baggage baggage;
};

// Calls in flight, by server context. A call is registered when its metadata arrives and removed
// when its interceptor goes away, which the server does only after the handler returned.
class Registry {
 public:
  void Put(const grpc::ServerContextBase* call, CallTrace trace) {
    std::lock_guard lock(mu_);
    calls_[call] = std::move(trace);
  }
  void Remove(const grpc::ServerContextBase* call) {
    std::lock_guard lock(mu_);
    calls_.erase(call);
  }
  // Returns a copy, so the caller's span and baggage stay usable after the lock is released, even
  // if Remove runs meanwhile.
  std::optional<CallTrace> Find(const grpc::ServerContextBase* call) const {
    std::lock_guard lock(mu_);
    auto it = calls_.find(call);
    if (it == calls_.end()) return std::nullopt;
    return it->second;
  }

 private:
  mutable std::mutex mu_;
  std::unordered_map<const grpc::ServerContextBase*, CallTrace> calls_;
};

Registry& registry() {
  // Never destroyed, so that an interceptor that goes away during process exit still finds a live
  // registry.
  static Registry* r = new Registry();
  return *r;
}

// gRPC metadata as a carrier: keys arrive in lower case, values in order.
class MetadataCarrier final : public TextMapCarrier {
 public:
  explicit MetadataCarrier(const std::multimap<grpc::string_ref, grpc::string_ref>* metadata)
      : metadata_(metadata) {}
  // A missing key and missing metadata both give an empty string; of a key sent several times, one
  // value is returned.
  std::string Get(std::string_view key) const override {
    if (metadata_ == nullptr) return {};
    auto it = metadata_->find(grpc::string_ref(key.data(), key.size()));
    if (it == metadata_->end()) return {};
    return std::string(it->second.data(), it->second.size());
  }
  void Set(std::string_view, std::string) override {}
  std::vector<std::string> Keys() const override {
    std::vector<std::string> keys;
    if (metadata_ == nullptr) return keys;
    for (const auto& [k, v] : *metadata_) keys.emplace_back(k.data(), k.size());
    return keys;
  }

 private:
  const std::multimap<grpc::string_ref, grpc::string_ref>* metadata_;
};

// The codes that count as a server failure; the others are the caller's doing.
bool serverFault(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::UNKNOWN:
    case grpc::StatusCode::DEADLINE_EXCEEDED:
    case grpc::StatusCode::UNIMPLEMENTED:
    case grpc::StatusCode::INTERNAL:
    case grpc::StatusCode::UNAVAILABLE:
    case grpc::StatusCode::DATA_LOSS:
      return true;
    // OK, NOT_FOUND or INVALID_ARGUMENT end here, and Intercept then leaves the span status
    // untouched.
    default:
      return false;
  }
}

class ServerSpanInterceptor final : public grpc::experimental::Interceptor {
 public:
  explicit ServerSpanInterceptor(grpc::experimental::ServerRpcInfo* info)
      : call_(info->server_context()), method_(info->method()) {}

  ~ServerSpanInterceptor() override {
    registry().Remove(call_);
    // Covers a call that ends without sending a status. After PRE_SEND_STATUS this is the second
    // End on the span, so End has to tolerate repetition.
    if (span_) span_->End();
  }

  void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override {
    // One batch can carry several hook points, so each is tested by itself.
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::POST_RECV_INITIAL_METADATA)) {
      start(methods->GetRecvInitialMetadata());
    }
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::PRE_SEND_STATUS) && span_) {
      const grpc::Status st = methods->GetSendStatus();
      span_->SetAttribute("rpc.grpc.status_code", static_cast<int64_t>(st.error_code()));
      if (serverFault(st.error_code())) span_->SetStatus(StatusCode::Error, st.error_message());
      span_->End();
    }
    // gRPC holds the call here until Proceed is called, so no path may skip it.
    methods->Proceed();
  }

 private:
  void start(const std::multimap<grpc::string_ref, grpc::string_ref>* metadata) {
    if (span_) return;
    std::string_view name = method_;
    if (name.starts_with('/')) name.remove_prefix(1);
    // "/pluginv2.Data/QueryData" has lost its first slash by now; the next is at 13, giving
    // service "pluginv2.Data" and method "QueryData". Without a second slash, npos + 1 wraps to 0
    // and both attributes hold the whole name.
    const size_t slash = name.find('/');
    const MetadataCarrier carrier(metadata);
    const Context parent = GlobalTextMapPropagator()->Extract(Context::Background(), carrier);
    SpanStartOptions options;
    options.kind = SpanKind::Server;
    options.attributes = {{"rpc.system", std::string("grpc")},
                          {"rpc.service", std::string(name.substr(0, slash))},
                          {"rpc.method", std::string(name.substr(slash + 1))}};
    auto [ctx, span] = GlobalTracerProvider()
                           ->GetTracer(kInstrumentationName)
                           ->Start(parent, name, std::move(options));
    // Copied before the next line moves span away.
    span_ = span;
    registry().Put(call_, {std::move(span), BaggageFromContext(parent)});
  }

  const grpc::ServerContextBase* call_;
  const std::string method_;
  SpanPtr span_;
};

class ServerSpanInterceptorFactory final
    : public grpc::experimental::ServerInterceptorFactoryInterface {
 public:
  grpc::experimental::Interceptor* CreateServerInterceptor(
      grpc::experimental::ServerRpcInfo* info) override {
    // A method the server does not offer comes as "unknown"; gRPC answers it before any handler.
    const char* method = info->method();
    // For a null result gRPC adds no interceptor, so the call runs without a span.
    if (method == nullptr || method[0] != '/' || info->server_context() == nullptr) return nullptr;
    return new ServerSpanInterceptor(info);
  }
};

}  // namespace

std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>
NewServerSpanInterceptorFactory() {
  return std::make_unique<ServerSpanInterceptorFactory>();
}

Context ContextWithServerSpan(const grpc::ServerContextBase* server_context, const Context& ctx) {
  auto trace = registry().Find(server_context);
  if (!trace) return ctx;
  Context out = ContextWithSpan(ctx, std::move(trace->span));
  // Empty baggage is not set, so baggage already in ctx stays.
  if (!trace->baggage.empty()) out = ContextWithBaggage(out, std::move(trace->baggage));
  return out;
}

}  // namespace cv::tracing
