// An OTLP/gRPC trace collector for tests: listens on 127.0.0.1 at a free port, keeps every span it
// receives, and can be told to fail exports.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include "opentelemetry/proto/collector/trace/v1/trace_service.grpc.pb.h"

namespace cv::tracing::testing {

namespace otlp = opentelemetry::proto::trace::v1;
namespace collector = opentelemetry::proto::collector::trace::v1;

// gRPC calls Export on its own threads while the test reads from another, so `mu_` guards the
// spans, the requests, the counter and the failure code. The port and the server are set once in
// the constructor and need no lock.
class TestCollector final : public collector::TraceService::Service {
 public:
  TestCollector() {
    grpc::ServerBuilder builder;
    // Port 0 lets the system pick a free port, which BuildAndStart stores in `port_`. Tests
    // running side by side therefore do not collide.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    builder.RegisterService(this);
    server_ = builder.BuildAndStart();
  }
  // A deadline of now cancels calls still running instead of waiting for them. Shutdown happens in
  // the body, while the mutex and the vectors that Export uses still exist.
  ~TestCollector() override { server_->Shutdown(std::chrono::system_clock::now()); }

  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

  grpc::Status Export(grpc::ServerContext*, const collector::ExportTraceServiceRequest* request,
                      collector::ExportTraceServiceResponse*) override {
    std::lock_guard lock(mu_);
    // Counted before the failure check, so refused attempts show up in Exports() although their
    // spans are not kept. A test can count retries this way.
    ++exports_;
    if (fail_with_ != grpc::StatusCode::OK) return grpc::Status(fail_with_, "refused by test");
    requests_.push_back(*request);
    for (const auto& rs : request->resource_spans()) {
      for (const auto& ss : rs.scope_spans()) {
        for (const auto& span : ss.spans()) spans_.push_back(span);
      }
    }
    changed_.notify_all();
    return grpc::Status::OK;
  }

  // Applies to the exports that follow, until it is called again; OK makes the collector accept
  // them once more.
  void FailWith(grpc::StatusCode code) {
    std::lock_guard lock(mu_);
    fail_with_ = code;
  }

  // Waits until at least `n` spans arrived or `timeout` passed; returns what arrived.
  std::vector<otlp::Span> WaitForSpans(size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    // The condition counts all spans since the start, not those since this call, and it is checked
    // before waiting, so spans that are already here return at once.
    changed_.wait_for(lock, timeout, [&] { return spans_.size() >= n; });
    return spans_;
  }
  std::vector<otlp::Span> Spans() {
    std::lock_guard lock(mu_);
    return spans_;
  }
  std::vector<collector::ExportTraceServiceRequest> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  int Exports() {
    std::lock_guard lock(mu_);
    return exports_;
  }

 private:
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
  std::mutex mu_;
  std::condition_variable changed_;
  grpc::StatusCode fail_with_ = grpc::StatusCode::OK;
  int exports_ = 0;
  std::vector<collector::ExportTraceServiceRequest> requests_;
  std::vector<otlp::Span> spans_;
};

// Returns the first match as a pointer into `spans`, so the vector must be kept in a variable and
// left unchanged while the pointer is used.
inline const otlp::Span* FindSpan(const std::vector<otlp::Span>& spans, std::string_view name) {
  for (const auto& s : spans) {
    if (s.name() == name) return &s;
  }
  return nullptr;
}

// The pointer belongs to `span` and is valid only as long as that span; null means that the key is
// absent.
inline const opentelemetry::proto::common::v1::AnyValue* FindAttr(const otlp::Span& span,
                                                                  std::string_view key) {
  for (const auto& kv : span.attributes()) {
    if (kv.key() == key) return &kv.value();
  }
  return nullptr;
}

}  // namespace cv::tracing::testing
