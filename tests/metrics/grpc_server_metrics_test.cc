// The server metrics interceptor in a real in-process gRPC server, with the standard health
// service as the workload: unary calls that succeed, fail and blow up, and a server stream.
#include "metrics/grpc_server_metrics.h"

#include <future>
#include <stdexcept>

#include <gmock/gmock.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "grpc/health/v1/health.grpc.pb.h"
#include "support/matchers.h"

namespace cv::metrics {
namespace {

using grpc::health::v1::Health;
using grpc::health::v1::HealthCheckRequest;
using grpc::health::v1::HealthCheckResponse;
using test::Succeeds;

// The service name in the request picks the outcome of Check, so a test chooses success, failure
// or an exception by the string it sends: "" succeeds, "throw" throws, anything else is NOT_FOUND.
// Watch ignores its request and always streams the same three messages.
class FakeHealth final : public Health::Service {
  grpc::Status Check(grpc::ServerContext*, const HealthCheckRequest* req,
                     HealthCheckResponse* resp) override {
    // gRPC's synchronous handler catches the exception and answers the call with UNKNOWN. The call
    // therefore still ends and has to be counted as handled, though no response message goes out.
    if (req->service() == "throw") throw std::runtime_error("handler blew up");
    if (!req->service().empty()) return {grpc::StatusCode::NOT_FOUND, "unknown service"};
    resp->set_status(HealthCheckResponse::SERVING);
    return grpc::Status::OK;
  }
  grpc::Status Watch(grpc::ServerContext*, const HealthCheckRequest*,
                     grpc::ServerWriter<HealthCheckResponse>* writer) override {
    HealthCheckResponse resp;
    resp.set_status(HealthCheckResponse::SERVING);
    // Three writes against a single request make the sent and received counts of a stream differ,
    // 3 against 1, so a mix-up of the two counters shows.
    for (int i = 0; i < 3; ++i) writer->Write(resp);
    return grpc::Status::OK;
  }
};

// Value of the sample of `family` whose labels are exactly `labels` (in name order); -1 if absent.
double sampleValue(const Registry& registry, std::string_view family,
                   const std::vector<LabelPair>& labels) {
  // Gathers afresh on each lookup, so the value is the one at the time of the call. A failed
  // gather is reported as a test failure and then also yields -1, which no expected count equals.
  auto families = registry.Gather();
  EXPECT_THAT(families, Succeeds());
  if (!families) return -1;
  for (const MetricFamily& f : *families) {
    if (f.name != family) continue;
    for (const Sample& s : f.samples) {
      // Vector equality compares order as well as content, which is why the helpers below must
      // list their labels sorted by name.
      if (s.labels != labels) continue;
      // A histogram is reduced to its number of observations. Durations vary from run to run, but
      // the count has to match the number of calls and can be compared like a counter.
      return f.type == MetricType::Histogram ? static_cast<double>(s.count) : s.value;
    }
  }
  return -1;
}

// Labels of the families that have no status code, already in name order: grpc_method,
// grpc_service, grpc_type.
std::vector<LabelPair> call(std::string_view type, std::string_view method) {
  return {{"grpc_method", std::string(method)},
          {"grpc_service", "grpc.health.v1.Health"},
          {"grpc_type", std::string(type)}};
}

// As call(), with the status code added; grpc_code sorts before the others and so comes first. The
// service can be overridden for calls that are not made to the health service.
std::vector<LabelPair> handled(std::string_view type, std::string_view method,
                               std::string_view code,
                               std::string_view service = "grpc.health.v1.Health") {
  return {{"grpc_code", std::string(code)},
          {"grpc_method", std::string(method)},
          {"grpc_service", std::string(service)},
          {"grpc_type", std::string(type)}};
}

TEST(GrpcServerMetrics, CountsEveryCallOfTheServer) {
  Registry registry;
  auto metrics = std::make_shared<ServerMetrics>(registry);
  // Declared before the server, so it is destroyed after it: the builder keeps only a raw pointer
  // to the service, and handlers may use it for as long as the server lives.
  FakeHealth service;
  grpc::ServerBuilder builder;
  builder.RegisterService(&service);
  std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> creators;
  creators.push_back(NewServerMetricsInterceptorFactory(metrics));
  // The interceptors have to be in place before BuildAndStart, since the server takes over the
  // builder's settings at that point.
  builder.experimental().SetInterceptorCreators(std::move(creators));
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  ASSERT_NE(server, nullptr);
  // The in-process channel needs no listening port, so the test cannot collide with another server
  // on the machine.
  auto stub = Health::NewStub(server->InProcessChannel(grpc::ChannelArguments()));

  // A ClientContext serves one call only, hence a fresh one for each check.
  const auto check = [&](const std::string& name) {
    grpc::ClientContext ctx;
    HealthCheckRequest req;
    req.set_service(name);
    HealthCheckResponse resp;
    return stub->Check(&ctx, req, &resp).error_code();
  };
  EXPECT_EQ(check(""), grpc::StatusCode::OK);
  EXPECT_EQ(check(""), grpc::StatusCode::OK);
  EXPECT_EQ(check("nope"), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(check("throw"), grpc::StatusCode::UNKNOWN);
  {
    // Read returns false once the stream has ended; only then does Finish deliver the final
    // status.
    grpc::ClientContext ctx;
    auto reader = stub->Watch(&ctx, HealthCheckRequest());
    HealthCheckResponse resp;
    int got = 0;
    while (reader->Read(&resp)) ++got;
    EXPECT_EQ(got, 3);
    EXPECT_TRUE(reader->Finish().ok());
  }
  {
    // A service the server does not offer is refused by gRPC itself and not counted.
    grpc::GenericStub generic(server->InProcessChannel(grpc::ChannelArguments()));
    grpc::ClientContext ctx;
    grpc::Slice payload(std::string("x"));
    grpc::ByteBuffer req(&payload, 1), resp;
    // The generic call is asynchronous and works on ctx, req and resp through pointers. Waiting on
    // the future keeps these locals alive until the callback has run.
    std::promise<grpc::StatusCode> code;
    generic.UnaryCall(&ctx, "/pluginv2.AdmissionControl/ValidateAdmission", grpc::StubOptions(),
                      &req, &resp, [&](grpc::Status st) { code.set_value(st.error_code()); });
    EXPECT_EQ(code.get_future().get(), grpc::StatusCode::UNIMPLEMENTED);
  }
  // The server's last hooks of a call may run after the client has its answer.
  server->Shutdown();
  // Blocks until the shutdown is complete and the running calls are done, so the counts read below
  // no longer change.
  server->Wait();

  // Families that do not depend on the outcome: each of the four Check calls was started, brought
  // one request message and was timed once, whether it succeeded, failed or threw.
  const std::pair<std::string_view, std::vector<LabelPair>> want[] = {
      {"grpc_server_started_total", call("unary", "Check")},
      {"grpc_server_msg_received_total", call("unary", "Check")},
      {"grpc_server_handling_seconds", call("unary", "Check")},
  };
  for (const auto& [family, labels] : want)
    EXPECT_EQ(sampleValue(registry, family, labels), 4) << family;
  // Only the two successful calls sent a message; NOT_FOUND and the exception end with a bare
  // status. The handled counts split the same four calls by code: 2 + 1 + 1.
  EXPECT_EQ(sampleValue(registry, "grpc_server_msg_sent_total", call("unary", "Check")), 2);
  EXPECT_EQ(sampleValue(registry, "grpc_server_handled_total", handled("unary", "Check", "OK")), 2);
  EXPECT_EQ(
      sampleValue(registry, "grpc_server_handled_total", handled("unary", "Check", "NotFound")), 1);
  EXPECT_EQ(
      sampleValue(registry, "grpc_server_handled_total", handled("unary", "Check", "Unknown")), 1);

  EXPECT_EQ(sampleValue(registry, "grpc_server_started_total", call("server_stream", "Watch")), 1);
  EXPECT_EQ(sampleValue(registry, "grpc_server_msg_received_total", call("server_stream", "Watch")),
            1);
  EXPECT_EQ(sampleValue(registry, "grpc_server_msg_sent_total", call("server_stream", "Watch")), 3);
  EXPECT_EQ(
      sampleValue(registry, "grpc_server_handled_total", handled("server_stream", "Watch", "OK")),
      1);
  auto families = registry.Gather();
  ASSERT_THAT(families, Succeeds());
  // Every sample must belong to the health service. This is what shows that the refused
  // AdmissionControl call left no trace in any family.
  for (const MetricFamily& f : *families) {
    for (const Sample& s : f.samples) {
      EXPECT_THAT(s.labels, ::testing::Contains(LabelPair{"grpc_service", "grpc.health.v1.Health"}))
          << f.name;
    }
  }
}

// The API for a layer without interceptors: a call that never reports its end is a failed call.
TEST(GrpcServerMetrics, ScopedCallWithoutEndCountsAsUnknown) {
  Registry registry;
  ServerMetrics metrics(registry);
  {
    // The call goes out of scope without End, so leaving the block has to record it, with the code
    // Unknown. The path splits at the slash into service "pluginv2.Data" and method "QueryData".
    ServerMetrics::Call c = metrics.Begin("/pluginv2.Data/QueryData", GrpcCallKind::Unary);
    c.MessageReceived();
  }
  {
    // A path without a slash cannot be split, so service and method both become "unknown" rather
    // than carrying the raw text into a label.
    ServerMetrics::Call c = metrics.Begin("no-slash", GrpcCallKind::BidiStream);
    c.End(grpc::StatusCode::DEADLINE_EXCEEDED);
    c.End(grpc::StatusCode::OK);  // the first status stands
  }
  EXPECT_EQ(sampleValue(registry, "grpc_server_handled_total",
                        handled("unary", "QueryData", "Unknown", "pluginv2.Data")),
            1);
  EXPECT_EQ(sampleValue(registry, "grpc_server_handled_total",
                        handled("bidi_stream", "unknown", "DeadlineExceeded", "unknown")),
            1);
  EXPECT_EQ(GrpcCodeName(static_cast<grpc::StatusCode>(16)), "Unauthenticated");
  // A number outside the named codes keeps its value in the text, so it can still be told apart in
  // the label.
  EXPECT_EQ(GrpcCodeName(static_cast<grpc::StatusCode>(42)), "Code(42)");
  // Created once per server construction: a second set in the same registry is a mistake.
  EXPECT_THROW(ServerMetrics{registry}, ProgrammingError);
}

}  // namespace
}  // namespace cv::metrics
