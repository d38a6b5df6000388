// The layer's services and server construction, on an in-process server.
#include <chrono>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <google/protobuf/descriptor.pb.h>
#include <grpcpp/client_context.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>

#include "grpc/health/v1/health.grpc.pb.h"
#include "grpc/reflection/v1/reflection.grpc.pb.h"
#include "grpc/reflection/v1alpha/reflection.grpc.pb.h"
#include "plugin/grpc_broker.grpc.pb.h"
#include "pluginv2/backend.grpc.pb.h"
#include "rpc/health.h"
#include "rpc/plugin_services.h"
#include "rpc/recovery.h"
#include "rpc/reflection.h"
#include "rpc/server.h"

namespace cv::rpc {
namespace {

using grpc::health::v1::HealthCheckResponse;
using ::testing::Contains;
using ::testing::ElementsAre;
using namespace std::chrono_literals;

// Handlers that throw on purpose, one with a standard exception and one with a plain int, to show
// what the client sees in each case.
class PanickingDiagnostics final : public pluginv2::Diagnostics::Service {
  grpc::Status CheckHealth(grpc::ServerContext*, const pluginv2::CheckHealthRequest*,
                           pluginv2::CheckHealthResponse*) override {
    // The throw sits inside the callable, where RunRecovered can catch it before it reaches gRPC.
    return RunRecovered([]() -> grpc::Status { throw std::out_of_range("row 7 out of range"); });
  }
  grpc::Status CollectMetrics(grpc::ServerContext*, const pluginv2::CollectMetricsRequest*,
                              pluginv2::CollectMetricsResponse*) override {
    // An int has no what() text, so the status has to fall back to a fixed message.
    return RunRecovered([]() -> grpc::Status { throw 42; });
  }
};

// A ClientContext can be neither copied nor moved, and it serves a single call, so each call gets
// a new one on the heap. The deadline turns a call that would hang into a failed status.
std::unique_ptr<grpc::ClientContext> deadline(std::chrono::milliseconds d = 5000ms) {
  auto ctx = std::make_unique<grpc::ClientContext>();
  ctx->set_deadline(std::chrono::system_clock::now() + d);
  return ctx;
}

// Runs the services on a real gRPC server reached through an in-process channel, so no port is
// opened. A test calls `start` first, since `channel_` is null until then, and may change
// `health_` directly while calls are running.
class InProcessServer : public ::testing::Test {
 protected:
  // Called by the tests rather than from SetUp so that each can pass its own limits.
  void start(ServerOptions options = {}) {
    reflection_ = NewReflectionServices({"grpc.health.v1.Health", "pluginv2.Diagnostics"});
    grpc::ServerBuilder builder;
    ConfigureServerBuilder(builder, options);
    builder.RegisterService(&health_);
    builder.RegisterService(reflection_.v1.get());
    builder.RegisterService(reflection_.v1alpha.get());
    builder.RegisterService(&diagnostics_);
    server_ = builder.BuildAndStart();
    ASSERT_TRUE(server_);
    grpc::ChannelArguments args;
    // Lifts the client's own send limit, so an oversized request is refused by the server's
    // receive limit and not before it leaves.
    args.SetMaxSendMessageSize(-1);
    channel_ = server_->InProcessChannel(args);
  }
  void TearDown() override {
    // `server_` is null if the test never started it or the build failed. A deadline of now
    // cancels calls still open instead of waiting for them.
    if (server_) server_->Shutdown(std::chrono::system_clock::now());
  }

  grpc::Status check(const std::string& service, HealthCheckResponse* out) {
    grpc::health::v1::HealthCheckRequest req;
    req.set_service(service);
    auto ctx = deadline();
    return grpc::health::v1::Health::NewStub(channel_)->Check(ctx.get(), req, out);
  }

  // The builder keeps plain pointers to the services. They are declared before `server_` so that
  // they are destroyed after it.
  HealthService health_;
  ReflectionServices reflection_;
  PanickingDiagnostics diagnostics_;
  std::unique_ptr<grpc::Server> server_;
  std::shared_ptr<grpc::Channel> channel_;
};

TEST_F(InProcessServer, HealthCheckListAndWatch) {
  start();
  health_.SetStatus("plugin", HealthCheckResponse::SERVING);
  HealthCheckResponse resp;
  ASSERT_TRUE(check("", &resp).ok());
  EXPECT_EQ(resp.status(), HealthCheckResponse::SERVING);
  // Check fails the call for an unknown name, while Watch further down reports the same situation
  // as a status and keeps the stream open.
  EXPECT_EQ(check("nope", &resp).error_code(), grpc::StatusCode::NOT_FOUND);

  grpc::health::v1::HealthListResponse list;
  auto ctx = deadline();
  ASSERT_TRUE(grpc::health::v1::Health::NewStub(channel_)->List(ctx.get(), {}, &list).ok());
  // One entry is "plugin" and the other is the empty name, which is serving without the test
  // having set it.
  EXPECT_EQ(list.statuses().size(), 2u);
  EXPECT_EQ(list.statuses().at("plugin").status(), HealthCheckResponse::SERVING);

  // Watch: an unknown name first, then the status once it is set, then the end of serving.
  auto wctx = deadline();
  grpc::health::v1::HealthCheckRequest req;
  req.set_service("later");
  auto watch = grpc::health::v1::Health::NewStub(channel_)->Watch(wctx.get(), req);
  std::vector<HealthCheckResponse::ServingStatus> seen;
  // This read must finish before the status is set. Otherwise the watch might start with SERVING
  // and the unknown state would never be seen.
  ASSERT_TRUE(watch->Read(&resp));
  seen.push_back(resp.status());
  health_.SetStatus("later", HealthCheckResponse::SERVING);
  health_.SetStatus("later", HealthCheckResponse::SERVING);  // a repeat is not sent again
  ASSERT_TRUE(watch->Read(&resp));
  seen.push_back(resp.status());
  // Ends the watch as well: the loop below drains what is left until Read returns false, and
  // Finish must then be OK. Had the repeated status been sent, `seen` would hold SERVING twice.
  health_.Shutdown();
  while (watch->Read(&resp)) seen.push_back(resp.status());
  EXPECT_TRUE(watch->Finish().ok());
  EXPECT_THAT(seen, ElementsAre(HealthCheckResponse::SERVICE_UNKNOWN, HealthCheckResponse::SERVING,
                                HealthCheckResponse::NOT_SERVING));
}

// Sends the requests over one stream in lockstep, reading each answer before the next write, so
// answers line up with requests by index. A failed write or read stops the loop and leaves the
// result short, which is why callers check its size first. The template lets both protocol
// versions share this code.
template <class Api, class Request, class Response>
std::vector<Response> reflect(const std::shared_ptr<grpc::Channel>& channel,
                              const std::vector<Request>& requests) {
  auto ctx = deadline();
  auto stream = Api::NewStub(channel)->ServerReflectionInfo(ctx.get());
  std::vector<Response> out;
  for (const Request& req : requests) {
    Response resp;
    if (!stream->Write(req) || !stream->Read(&resp)) break;
    out.push_back(resp);
  }
  // Tells the server that no more requests will come, so that it can end the stream and Finish can
  // return its status.
  stream->WritesDone();
  EXPECT_TRUE(stream->Finish().ok());
  return out;
}

TEST_F(InProcessServer, ReflectionAnswersBothVersionsOnOneStream) {
  start();
  namespace v1 = grpc::reflection::v1;
  // One request of each kind: the service list, a lookup by symbol, a lookup by file name and a
  // symbol that does not exist.
  std::vector<v1::ServerReflectionRequest> reqs(4);
  reqs[0].set_list_services("");
  reqs[1].set_file_containing_symbol("pluginv2.Data.QueryData");
  reqs[2].set_file_by_filename("grpc/health/v1/health.proto");
  reqs[3].set_file_containing_symbol("no.such.Symbol");
  reqs[3].set_host("h");
  auto resps =
      reflect<v1::ServerReflection, v1::ServerReflectionRequest, v1::ServerReflectionResponse>(
          channel_, reqs);
  ASSERT_EQ(resps.size(), 4u);

  std::vector<std::string> names;
  for (const auto& s : resps[0].list_services_response().service()) names.push_back(s.name());
  // `start` names only two services. The two reflection services are listed as well, and the
  // expected order is alphabetical.
  EXPECT_THAT(names,
              ElementsAre("grpc.health.v1.Health", "grpc.reflection.v1.ServerReflection",
                          "grpc.reflection.v1alpha.ServerReflection", "pluginv2.Diagnostics"));

  ASSERT_EQ(resps[1].file_descriptor_response().file_descriptor_proto_size(), 1);
  google::protobuf::FileDescriptorProto file;
  // Descriptors travel as serialized bytes inside the response, so they need a parse of their own.
  // The symbol asked for was a method, and the answer is the file that declares it.
  ASSERT_TRUE(file.ParseFromString(resps[1].file_descriptor_response().file_descriptor_proto(0)));
  EXPECT_EQ(file.name(), "pluginv2/backend.proto");
  EXPECT_EQ(file.package(), "pluginv2");

  ASSERT_EQ(resps[2].file_descriptor_response().file_descriptor_proto_size(), 1);

  // An unknown symbol is answered inside the stream, with the host and the request echoed back.
  // The call itself still ends with OK, as `reflect` checks.
  EXPECT_EQ(resps[3].valid_host(), "h");
  EXPECT_EQ(resps[3].original_request().file_containing_symbol(), "no.such.Symbol");
  EXPECT_EQ(resps[3].error_response().error_code(), static_cast<int>(grpc::StatusCode::NOT_FOUND));

  // A file with imports comes with them: a client cannot resolve it otherwise.
  namespace v1a = grpc::reflection::v1alpha;
  std::vector<v1a::ServerReflectionRequest> alpha(1);
  alpha[0].set_file_containing_symbol("grpc.reflection.v1alpha.ServerReflection");
  auto alpha_resps =
      reflect<v1a::ServerReflection, v1a::ServerReflectionRequest, v1a::ServerReflectionResponse>(
          channel_, alpha);
  ASSERT_EQ(alpha_resps.size(), 1u);
  EXPECT_EQ(alpha_resps[0].file_descriptor_response().file_descriptor_proto_size(), 1);
}

TEST_F(InProcessServer, ExceptionsInHandlersBecomePanicStatuses) {
  start();
  auto stub = pluginv2::Diagnostics::NewStub(channel_);
  pluginv2::CheckHealthResponse health;
  auto ctx1 = deadline();
  grpc::Status st = stub->CheckHealth(ctx1.get(), {}, &health);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
  // The text after the prefix is the exception's what().
  EXPECT_EQ(st.error_message(), "panic triggered: row 7 out of range");
  pluginv2::CollectMetricsResponse metrics;
  auto ctx2 = deadline();
  st = stub->CollectMetrics(ctx2.get(), {}, &metrics);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(st.error_message(), "panic triggered: unknown exception");
}

TEST_F(InProcessServer, ReceiveLimitDefaultsTo16MiB) {
  start();
  HealthCheckResponse resp;
  // A request just under the limit arrives (and names an unknown service); one over it is refused.
  EXPECT_EQ(check(std::string(kDefaultMaxReceiveMessageBytes - 64, 'x'), &resp).error_code(),
            grpc::StatusCode::NOT_FOUND);
  // The name alone fills the limit, and its field tag and length prefix push the message over. The
  // 64 bytes held back in the call above leave room for them.
  EXPECT_EQ(check(std::string(kDefaultMaxReceiveMessageBytes, 'x'), &resp).error_code(),
            grpc::StatusCode::RESOURCE_EXHAUSTED);
}

TEST_F(InProcessServer, ConfiguredLimitsApply) {
  ServerOptions options;
  // The two limits are hit separately: a 2048-byte name exceeds this one on the way in, and the
  // List answer exceeds the 16-byte one on the way out.
  options.settings.max_receive_message_bytes = 1024;
  options.settings.max_send_message_bytes = 16;
  start(options);
  HealthCheckResponse resp;
  EXPECT_EQ(check(std::string(2048, 'x'), &resp).error_code(),
            grpc::StatusCode::RESOURCE_EXHAUSTED);
  // The List answer holds the name "" and "later-service-with-a-long-name": over 16 bytes.
  health_.SetStatus("later-service-with-a-long-name", HealthCheckResponse::SERVING);
  grpc::health::v1::HealthListResponse list;
  auto ctx = deadline();
  // The long name is 30 bytes by itself. The request is tiny, so the refusal can only concern the
  // answer.
  EXPECT_EQ(grpc::health::v1::Health::NewStub(channel_)->List(ctx.get(), {}, &list).error_code(),
            grpc::StatusCode::RESOURCE_EXHAUSTED);
}

// Calls the handler directly with a null context, so the handler must not use it. The count is
// read straight after the call, so the callback has to run before Shutdown returns.
TEST(ControllerService, ShutdownOnlySignals) {
  int calls = 0;
  ControllerService controller([&] { ++calls; });
  plugin::Empty req, resp;
  EXPECT_TRUE(controller.Shutdown(nullptr, &req, &resp).ok());
  EXPECT_EQ(calls, 1);
}

// The host half-closes its side once it has nothing more to offer; the stream must stay open
// until the call is cancelled or the plugin stops.
TEST(BrokerService, StreamOutlastsTheHostsHalfClose) {
  // Declared before the server, which holds a plain pointer to it, so that it is destroyed later.
  BrokerService broker;
  grpc::ServerBuilder builder;
  builder.RegisterService(&broker);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  ASSERT_TRUE(server);
  auto stub = plugin::GRPCBroker::NewStub(server->InProcessChannel({}));

  // Member order matters: `ended` is destroyed first, and a future from std::async waits for its
  // task, so the reading thread is done before `stream` and `ctx` go away.
  struct Call {
    grpc::ClientContext ctx;
    std::unique_ptr<grpc::ClientReaderWriter<plugin::ConnInfo, plugin::ConnInfo>> stream;
    std::future<grpc::Status> ended;
  };
  // Opens a stream, sends one offer, half-closes and then checks that the stream is still open.
  // The task keeps a reference to `call`, which must therefore outlive it.
  auto halfClosed = [&](Call& call) {
    call.stream = stub->StartStream(&call.ctx);
    plugin::ConnInfo offer;
    offer.set_service_id(1);
    ASSERT_TRUE(call.stream->Write(offer));
    ASSERT_TRUE(call.stream->WritesDone());
    // Read blocks while the stream is open, so it runs on its own thread. The future becomes ready
    // only when the stream has ended and Finish has its status.
    call.ended = std::async(std::launch::async, [&call] {
      plugin::ConnInfo in;
      while (call.stream->Read(&in)) {
      }
      return call.stream->Finish();
    });
    // Here a timeout is the passing result, so each use costs the full 300 ms.
    EXPECT_EQ(call.ended.wait_for(300ms), std::future_status::timeout) << "ended at the half-close";
  };

  Call cancelled;
  halfClosed(cancelled);
  // TryCancel may be called while the other thread is blocked in Read, and it makes that Read
  // return false.
  cancelled.ctx.TryCancel();
  ASSERT_EQ(cancelled.ended.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(cancelled.ended.get().error_code(), grpc::StatusCode::CANCELLED);

  Call stopped;
  halfClosed(stopped);
  // Stopping from the plugin's side ends the stream with OK, unlike the cancelled call above.
  broker.Close();
  ASSERT_EQ(stopped.ended.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(stopped.ended.get().ok());
  server->Shutdown(std::chrono::system_clock::now());
}

}  // namespace
}  // namespace cv::rpc
