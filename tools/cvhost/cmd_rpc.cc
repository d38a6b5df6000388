// Commands of the plugin-RPC layer itself: health, reflection, standard streams, broker, shutdown.
#include <chrono>
#include <cstdio>
#include <iostream>
#include <thread>

#include <grpcpp/client_context.h>
#include <sys/stat.h>

#include "commands.h"
#include "core/strings.h"
#include "grpc/health/v1/health.grpc.pb.h"
#include "grpc/reflection/v1/reflection.grpc.pb.h"
#include "plugin/grpc_broker.grpc.pb.h"
#include "plugin/grpc_controller.grpc.pb.h"
#include "plugin/grpc_stdio.grpc.pb.h"

namespace cvhost {
namespace {

// gRPC takes a deadline as a point in time, so call this just before the call it bounds; a value
// worked out earlier would eat into the time allowed.
std::chrono::system_clock::time_point in(std::chrono::milliseconds d) {
  return std::chrono::system_clock::now() + d;
}

int fail(const grpc::Status& st) {
  std::cerr << "error: code " << st.error_code() << ": " << st.error_message() << "\n";
  return 1;
}

int health(Session& s, std::span<const std::string> args) {
  auto stub = grpc::health::v1::Health::NewStub(s.channel);
  std::vector<std::string> names(args.begin(), args.end());
  if (names.empty()) names = {"", "plugin"};
  for (const std::string& name : names) {
    grpc::ClientContext ctx;
    ctx.set_deadline(in(std::chrono::seconds(5)));
    grpc::health::v1::HealthCheckRequest req;
    req.set_service(name);
    grpc::health::v1::HealthCheckResponse resp;
    grpc::Status st = stub->Check(&ctx, req, &resp);
    // The first failed call ends the command and later names are not asked. An answer other than
    // serving is no failure here: it is printed and the loop goes on.
    if (!st.ok()) return fail(st);
    std::cout << '"' << name
              << "\": " << grpc::health::v1::HealthCheckResponse::ServingStatus_Name(resp.status())
              << "\n";
  }
  return 0;
}

int services(Session& s, std::span<const std::string>) {
  auto stub = grpc::reflection::v1::ServerReflection::NewStub(s.channel);
  grpc::ClientContext ctx;
  ctx.set_deadline(in(std::chrono::seconds(5)));
  auto stream = stub->ServerReflectionInfo(&ctx);
  grpc::reflection::v1::ServerReflectionRequest req;
  req.set_list_services("");
  grpc::reflection::v1::ServerReflectionResponse resp;
  if (!stream->Write(req) || !stream->Read(&resp)) return fail(stream->Finish());
  // Tells the server that no more requests will come, so it can end its side; Finish could
  // otherwise wait for that until the deadline.
  stream->WritesDone();
  for (const auto& svc : resp.list_services_response().service()) std::cout << svc.name() << "\n";
  grpc::Status st = stream->Finish();
  return st.ok() ? 0 : fail(st);
}

int stdio(Session& s, std::span<const std::string> args) {
  int seconds = 2;
  if (args.size() == 2 && args[0] == "--seconds") seconds = std::stoi(args[1]);
  auto stub = plugin::GRPCStdio::NewStub(s.channel);
  grpc::ClientContext ctx;
  // The deadline is also the normal end of the command: if the plugin keeps the stream open, Read
  // returns false once the N seconds are up, and the status check below counts that as success.
  ctx.set_deadline(in(std::chrono::seconds(seconds)));
  auto reader = stub->StreamStdio(&ctx, google::protobuf::Empty());
  plugin::StdioData chunk;
  while (reader->Read(&chunk)) {
    std::cout << plugin::StdioData::Channel_Name(chunk.channel()) << ": " << chunk.data();
    // Ends an unfinished line so that the next channel name starts on its own; text split over two
    // chunks shows as two labelled lines.
    if (chunk.data().empty() || chunk.data().back() != '\n') std::cout << "\n";
    std::cout.flush();
  }
  grpc::Status st = reader->Finish();
  return st.ok() || st.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED ? 0 : fail(st);
}

// Knocks for a broker id on the broker stream, as a host dialing a service of the plugin does,
// and, when the plugin acknowledges, checks the gRPC health of the server behind the stream that
// follows. Multiplexed connections only.
int broker(Session& s, std::span<const std::string> args) {
  const uint32_t id = args.empty() ? 1 : static_cast<uint32_t>(std::stoul(args[0]));
  auto stub = plugin::GRPCBroker::NewStub(s.channel);
  grpc::ClientContext ctx;
  ctx.set_deadline(in(std::chrono::seconds(10)));
  auto stream = stub->StartStream(&ctx);
  plugin::ConnInfo knock;
  knock.set_service_id(id);
  knock.mutable_knock()->set_knock(true);
  plugin::ConnInfo reply;
  // A plugin that serves nothing under the id may stay silent: the host gives up after 5 s.
  if (!stream->Write(knock)) return fail(stream->Finish());
  // Cancelling the context makes a blocked Read return false. The thread holds ctx by reference
  // and a joinable std::thread must not be destroyed, so no return may come before the join, which
  // lasts until the sleep is over.
  std::thread deadline([&ctx] {
    std::this_thread::sleep_for(std::chrono::seconds(5));
    ctx.TryCancel();
  });
  const bool got = stream->Read(&reply);
  ctx.TryCancel();
  deadline.join();
  if (!got) {
    std::cout << "no reply for broker id " << id << "\n";
    return 1;
  }
  const auto& k = reply.knock();
  std::cout << "reply: service_id " << reply.service_id() << " ack " << (k.ack() ? "true" : "false")
            << " error " << cv::Quote(k.error()) << "\n";
  // The reply has to be an acknowledged knock for the same id with no error text. It is already
  // printed, so a refusal exits with 1 and no further message.
  if (reply.service_id() != id || !k.knock() || !k.ack() || !k.error().empty()) return 1;
  auto channel = s.process.OpenStreamChannel();
  if (!channel) {
    std::cerr << "error: " << channel.error().Text() << "\n";
    return 1;
  }
  grpc::ClientContext hctx;
  hctx.set_deadline(in(std::chrono::seconds(5)));
  grpc::health::v1::HealthCheckResponse resp;
  grpc::Status st = grpc::health::v1::Health::NewStub(*channel)->Check(&hctx, {}, &resp);
  if (!st.ok()) return fail(st);
  std::cout << "brokered health: "
            << grpc::health::v1::HealthCheckResponse::ServingStatus_Name(resp.status()) << "\n";
  return 0;
}

// main may also run this after another command, with standard output switched off and the result
// ignored, so it has to work without arguments.
int shutdown(Session& s, std::span<const std::string>) {
  auto stub = plugin::GRPCController::NewStub(s.channel);
  grpc::ClientContext ctx;
  ctx.set_deadline(in(std::chrono::seconds(5)));
  plugin::Empty req, resp;
  grpc::Status st = stub->Shutdown(&ctx, req, &resp);
  // The server stops right after answering; losing the answer to the stop is not a failure.
  if (!st.ok() && st.error_code() != grpc::StatusCode::UNAVAILABLE) return fail(st);
  auto status = s.process.Wait(std::chrono::seconds(10));
  // Set even if the wait ran out, so that main does not ask for the stop a second time.
  s.plugin_stopped = true;
  struct stat info;
  // Looked at after the wait, so a plugin that removes its socket while ending has had time to do
  // so.
  const bool socket_left = ::stat(s.handshake.address.c_str(), &info) == 0;
  std::cout << "exit status " << (status ? std::to_string(*status) : "none (still running)") << "\n"
            << "socket removed: " << (socket_left ? "no" : "yes") << "\n";
  // An empty status is not equal to 0, so a plugin still running after ten seconds gives 1, as
  // does a socket left behind.
  return status == 0 && !socket_left ? 0 : 1;
}

}  // namespace

// The registrations run as static initialisers in the order written here, and the usage text lists
// this file's commands in that order.
CVHOST_COMMAND({.name = "health",
                .usage = "[service...]",
                .summary = "gRPC health of the server (\"\" and \"plugin\" by default)",
                .run = health});
CVHOST_COMMAND({.name = "services",
                .usage = "",
                .summary = "services listed by server reflection",
                .run = services});
CVHOST_COMMAND({.name = "stdio",
                .usage = "[--seconds N]",
                .summary = "print what the plugin writes on stdout/stderr for N seconds (2)",
                .run = stdio});
CVHOST_COMMAND({.name = "broker",
                .usage = "[ID]",
                .summary = "knock for broker id ID (1) and check health behind it (--multiplex)",
                .run = broker});
// main looks up the command that stops the plugin by this name; under another one it would find
// nothing to run.
CVHOST_COMMAND({.name = "shutdown",
                .usage = "",
                .summary = "ask the plugin to stop; prints its exit status",
                .run = shutdown});

}  // namespace cvhost
