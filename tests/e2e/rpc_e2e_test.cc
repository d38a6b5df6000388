// The plugin process as the host sees it: exit statuses, the handshake line, the socket, mutual
// TLS, the layer's services, panics and Shutdown.
#include <chrono>
#include <signal.h>
#include <thread>

#include <gmock/gmock.h>
#include <grpcpp/client_context.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include "grpc/health/v1/health.grpc.pb.h"
#include "grpc/reflection/v1alpha/reflection.grpc.pb.h"
#include "host_options.h"
#include "plugin/grpc_controller.grpc.pb.h"
#include "plugin/grpc_stdio.grpc.pb.h"
#include "plugin_process.h"
#include "pluginv2/backend.grpc.pb.h"

namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;
using cvhost::test::HostLaunchOptions;

// Longest wait for a plugin to exit. It has to stay above the 8s bound in
// ShutdownWhileACallRunsEndsWithStatusZero, or that bound could not be what fails.
constexpr auto kWait = 10s;

// A started plugin with its handshake and channel.
struct Running {
  // Members are destroyed in reverse order, so the channel reference goes before the process it
  // talks to.
  std::unique_ptr<cvhost::PluginProcess> process;
  cvhost::Handshake handshake;
  std::shared_ptr<grpc::Channel> channel;
};

// ASSERT macros need a void function, so failures are recorded with EXPECT and the partly filled
// result is returned. Callers therefore assert r.process first. A failed handshake leaves process
// set with an empty handshake and a null channel.
Running start(cvhost::LaunchOptions options) {
  Running r;
  auto p = cvhost::PluginProcess::Start(std::move(options));
  EXPECT_TRUE(p.has_value()) << p.error().Text();
  if (!p) return r;
  r.process = std::move(*p);
  auto h = r.process->ReadHandshake();
  EXPECT_TRUE(h.has_value()) << h.error().Text();
  if (!h) return r;
  r.handshake = *h;
  auto c = r.process->Connect(*h);
  EXPECT_TRUE(c.has_value());
  if (c) r.channel = *c;
  return r;
}

// Returned by pointer because a ClientContext can be neither copied nor moved, and a context
// serves a single call. The deadline is an absolute time fixed here, so create the context right
// before the call it is meant for.
std::unique_ptr<grpc::ClientContext> callContext(std::chrono::milliseconds timeout = 5000ms) {
  auto ctx = std::make_unique<grpc::ClientContext>();
  ctx->set_deadline(std::chrono::system_clock::now() + timeout);
  return ctx;
}

// An empty service name asks about the server as a whole. The response is worth reading when the
// returned status is OK.
grpc::Status healthCheck(const std::shared_ptr<grpc::Channel>& channel, const std::string& service,
                         grpc::health::v1::HealthCheckResponse* out) {
  auto ctx = callContext();
  grpc::health::v1::HealthCheckRequest req;
  req.set_service(service);
  return grpc::health::v1::Health::NewStub(channel)->Check(ctx.get(), req, out);
}

// The mode travels as the plugin id, from which the test build's diagnostics service picks its
// behaviour: "panic", "stdout" or "block". Another value, such as "fine", gets a plain OK. The
// response body is dropped; callers look at the status.
grpc::Status checkHealth(const std::shared_ptr<grpc::Channel>& channel, const std::string& mode,
                         std::chrono::milliseconds timeout = 5000ms) {
  auto ctx = callContext(timeout);
  pluginv2::CheckHealthRequest req;
  req.mutable_plugincontext()->set_pluginid(mode);
  pluginv2::CheckHealthResponse resp;
  return pluginv2::Diagnostics::NewStub(channel)->CheckHealth(ctx.get(), req, &resp);
}

// The server stops at once, so the answer to Shutdown itself may be cut off on its way out (the
// host does not wait for it either); only a refusal counts as failure.
grpc::Status shutdown(const std::shared_ptr<grpc::Channel>& channel) {
  auto ctx = callContext();
  plugin::Empty req, resp;
  grpc::Status st = plugin::GRPCController::NewStub(channel)->Shutdown(ctx.get(), req, &resp);
  if (st.error_code() == grpc::StatusCode::UNAVAILABLE ||
      st.error_code() == grpc::StatusCode::CANCELLED)
    return grpc::Status::OK;
  // Other codes, for example UNIMPLEMENTED or DEADLINE_EXCEEDED, reach the caller and fail its
  // check.
  return st;
}

// A stat error of whatever kind counts as absent.
bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

TEST(PluginStart, WithoutMagicCookieExplainsAndExitsOne) {
  auto options = HostLaunchOptions(CV_PLUGIN_EXE);
  options.env["corvane_plugin_type"] = std::nullopt;
  auto p = cvhost::PluginProcess::Start(options);
  ASSERT_TRUE(p.has_value());
  // Waiting for the exit first means the output compared below is no longer growing.
  EXPECT_EQ((*p)->Wait(kWait), 1);
  // A host reads the handshake from stdout, so the explanation has to go to stderr and leave
  // stdout empty.
  EXPECT_EQ((*p)->Stdout(), "");
  EXPECT_THAT((*p)->Stderr(),
              HasSubstr("This binary is a plugin. These are not meant to be executed directly.\n"
                        "Please execute the program that consumes these plugins, which will\n"
                        "load any plugins automatically\n"));
}

// The line has fields separated by "|". The sixth stays empty without mutual TLS, and a seventh,
// "true", appears once the multiplex variable is set, even when its value is "false".
TEST(PluginStart, HandshakeLineAndSocket) {
  struct Case {
    const char* name;
    // An empty optional means no value for the variable, which differs from an empty string.
    std::optional<std::string> versions;
    std::optional<std::string> multiplex;
    std::string line_pattern;
    const char* stderr_part;
  };
  // The second field stays 2 whatever the host lists: "1", nothing, or "abc,2", where the
  // unreadable item is reported on stderr and the start still succeeds.
  const Case cases[] = {
      {"plain", "2", std::nullopt, R"(1\|2\|unix\|/\S*/plugin\S+\|grpc\|)", nullptr},
      {"host lists only 1", "1", std::nullopt, R"(1\|2\|unix\|\S+\|grpc\|)", nullptr},
      {"no version list", std::nullopt, std::nullopt, R"(1\|2\|unix\|\S+\|grpc\|)", nullptr},
      {"invalid item", "abc,2", std::nullopt, R"(1\|2\|unix\|\S+\|grpc\|)",
       "server sent invalid plugin version \"abc\""},
      {"multiplex false", "2", "false", R"(1\|2\|unix\|\S+\|grpc\|\|true)", nullptr},
      {"multiplex true", "2", "true", R"(1\|2\|unix\|\S+\|grpc\|\|true)", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto options = HostLaunchOptions(CV_PLUGIN_EXE);
    options.env["PLUGIN_PROTOCOL_VERSIONS"] = c.versions;
    options.env["PLUGIN_MULTIPLEX_GRPC"] = c.multiplex;
    Running r = start(options);
    ASSERT_TRUE(r.process);
    // FullMatch ties the pattern to the whole line, so an unexpected extra field fails the case.
    EXPECT_TRUE(re2::RE2::FullMatch(r.handshake.line, re2::RE2(c.line_pattern)))
        << r.handshake.line;
    // Nothing but the line on stdout.
    EXPECT_EQ(r.process->Stdout(), r.handshake.line + "\n");
    if (c.stderr_part != nullptr) {
      EXPECT_THAT(r.process->StderrOnceContains(c.stderr_part), HasSubstr(c.stderr_part));
    }
    struct stat st;
    ASSERT_EQ(::stat(r.handshake.address.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // st_mode also carries the file type: a socket with these permissions has mode 0140600, and
    // the mask leaves 0600.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Ending the plugin within the loop checks its exit status for this case and leaves no process
    // running beside the next one.
    EXPECT_TRUE(shutdown(r.channel).ok());
    EXPECT_EQ(r.process->Wait(kWait), 0);
  }
}

TEST(PluginStart, SocketDirectoryAndGroupAreHonoured) {
  // mkdtemp overwrites the X characters in place, so this must be a writable array and not a
  // pointer to a literal.
  char dir[] = "/tmp/cv-sockXXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  auto options = HostLaunchOptions(CV_PLUGIN_EXE);
  options.env["PLUGIN_UNIX_SOCKET_DIR"] = dir;
  // The test's own group, given as a number, because a process may hand its files to a group it
  // belongs to without extra privileges.
  options.env["PLUGIN_UNIX_SOCKET_GROUP"] = std::to_string(::getgid());
  Running r = start(options);
  ASSERT_TRUE(r.process);
  // rfind with start position 0 can match at the very beginning or not at all, which makes this a
  // prefix test.
  EXPECT_EQ(r.handshake.address.rfind(std::string(dir) + "/plugin", 0), 0u) << r.handshake.address;
  struct stat st;
  ASSERT_EQ(::stat(r.handshake.address.c_str(), &st), 0);
  // Naming a group widens the mode from 0600 to 0660, so that its members can connect.
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  EXPECT_EQ(st.st_gid, ::getgid());
  EXPECT_TRUE(shutdown(r.channel).ok());
  // The exit has to come before the rmdir below, which removes a directory only when it is empty,
  // that is, once the socket file is gone.
  EXPECT_EQ(r.process->Wait(kWait), 0);
  ::rmdir(dir);
}

TEST(PluginStart, UnknownSocketGroupIsAnInitErrorWithoutHandshake) {
  auto options = HostLaunchOptions(CV_PLUGIN_EXE);
  options.env["PLUGIN_UNIX_SOCKET_GROUP"] = "no-such-group-cv";
  auto p = cvhost::PluginProcess::Start(options);
  ASSERT_TRUE(p.has_value());
  // The status is 0 although the start failed. A host can tell the failure from the missing
  // handshake line and the logged error.
  EXPECT_EQ((*p)->Wait(kWait), 0);
  EXPECT_EQ((*p)->Stdout(), "");
  EXPECT_THAT((*p)->Stderr(), HasSubstr(R"("@message":"plugin init error")"));
  // The log line is JSON, so the quotes around the group name are escaped. The raw string matches
  // those backslashes literally.
  EXPECT_THAT((*p)->Stderr(), HasSubstr(R"(failed to find gid from \"no-such-group-cv\")"));
}

// The handshake travels over stdout, outside TLS, so start() expects it and a channel in both
// runs. The rejection of the impostor shows up first at the health call, as UNAVAILABLE.
TEST(MutualTls, AcceptsTheAnnouncedClientAndRejectsAnother) {
  for (bool impostor : {false, true}) {
    SCOPED_TRACE(impostor ? "impostor" : "host");
    auto options = HostLaunchOptions(CV_PLUGIN_EXE);
    options.mtls = true;
    options.present_untrusted_cert = impostor;
    Running r = start(options);
    ASSERT_TRUE(r.process);
    // With mutual TLS the sixth field holds the server's certificate in base64. The character
    // class has no "=", so a padded encoding would fail the match.
    EXPECT_TRUE(re2::RE2::FullMatch(r.handshake.line,
                                    re2::RE2(R"(1\|2\|unix\|\S+\|grpc\|[A-Za-z0-9+/]{100,})")))
        << r.handshake.line;
    grpc::health::v1::HealthCheckResponse resp;
    grpc::Status st = healthCheck(r.channel, "plugin", &resp);
    // The impostor run sends no Shutdown, as its calls are refused. Destroying r ends that
    // process.
    if (impostor) {
      EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAVAILABLE) << st.error_message();
    } else {
      ASSERT_TRUE(st.ok()) << st.error_message();
      EXPECT_EQ(resp.status(), grpc::health::v1::HealthCheckResponse::SERVING);
      EXPECT_TRUE(shutdown(r.channel).ok());
      EXPECT_EQ(r.process->Wait(kWait), 0);
    }
  }
}

TEST(PluginServices, HealthReflectionAndUnofferedServices) {
  Running r = start(HostLaunchOptions(CV_PLUGIN_EXE));
  ASSERT_TRUE(r.process);
  for (const char* name : {"", "plugin"}) {
    grpc::health::v1::HealthCheckResponse resp;
    ASSERT_TRUE(healthCheck(r.channel, name, &resp).ok()) << name;
    EXPECT_EQ(resp.status(), grpc::health::v1::HealthCheckResponse::SERVING) << name;
  }

  // The older reflection version, which most tools still speak, lists everything registered.
  auto ctx = callContext();
  auto stream =
      grpc::reflection::v1alpha::ServerReflection::NewStub(r.channel)->ServerReflectionInfo(
          ctx.get());
  grpc::reflection::v1alpha::ServerReflectionRequest req;
  // Setting this field selects the list request among the message's oneof alternatives.
  req.set_list_services("");
  grpc::reflection::v1alpha::ServerReflectionResponse resp;
  ASSERT_TRUE(stream->Write(req) && stream->Read(&resp));
  std::vector<std::string> names;
  for (const auto& s : resp.list_services_response().service()) names.push_back(s.name());
  // The order is free but the set is exact: registering a further service in the plugin fails this
  // test until its name is added here.
  EXPECT_THAT(names, ::testing::UnorderedElementsAre(
                         "grpc.health.v1.Health", "grpc.reflection.v1.ServerReflection",
                         "grpc.reflection.v1alpha.ServerReflection", "plugin.GRPCBroker",
                         "plugin.GRPCController", "plugin.GRPCStdio", "pluginv2.Data",
                         "pluginv2.Diagnostics", "pluginv2.Resource", "pluginv2.Stream"));
  // Closing the client's side lets the server end the stream. Without it Finish would block until
  // the context's deadline.
  stream->WritesDone();
  EXPECT_TRUE(stream->Finish().ok());

  {
    // The reflection stream has used up ctx, so this call needs a context of its own.
    auto qctx = callContext();
    pluginv2::QueryDataResponse out;
    // The data service is offered; a request without data-source settings cannot find an
    // instance, and says so rather than crashing.
    grpc::Status st = pluginv2::Data::NewStub(r.channel)->QueryData(qctx.get(), {}, &out);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
    EXPECT_EQ(st.error_message(), "data source instance settings cannot be nil");
  }
  {
    auto actx = callContext();
    pluginv2::ValidationResponse out;
    grpc::Status st =
        pluginv2::AdmissionControl::NewStub(r.channel)->ValidateAdmission(actx.get(), {}, &out);
    // gRPC itself gives this answer for a service that is not registered, in agreement with the
    // list above, where AdmissionControl is missing.
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  }
  EXPECT_TRUE(shutdown(r.channel).ok());
  EXPECT_EQ(r.process->Wait(kWait), 0);
}

TEST(PluginServices, StdoutReachesStreamStdioAndInterruptsAreIgnored) {
  Running r = start(HostLaunchOptions(CV_TESTBED_EXE));
  ASSERT_TRUE(r.process);
  // The stream stays open across the health call and the reads below, hence a longer deadline than
  // the default 5 seconds. It also bounds the read loop if the text never arrives.
  auto ctx = callContext(10000ms);
  auto reader =
      plugin::GRPCStdio::NewStub(r.channel)->StreamStdio(ctx.get(), google::protobuf::Empty());
  // This call makes the test build print its line. The stream was requested before it.
  ASSERT_TRUE(checkHealth(r.channel, "stdout").ok());
  // Standard error is forwarded on the same stream, and a loaded machine may hand over the two
  // pipes' chunks in either order, or a line in more than one chunk.
  std::string out;
  plugin::StdioData chunk;
  while (out.find('\n') == std::string::npos) {
    ASSERT_TRUE(reader->Read(&chunk)) << "stream ended with stdout " << out;
    if (chunk.channel() == plugin::StdioData::STDOUT) out += chunk.data();
  }
  EXPECT_EQ(out, "hello from stdout\n");
  // The stream stays open while the plugin runs, so it is cancelled first. Otherwise Finish would
  // wait for the deadline.
  ctx->TryCancel();
  reader->Finish();
  // Only the handshake ever reached the real stdout.
  EXPECT_EQ(r.process->Stdout(), r.handshake.line + "\n");

  // Apart, so the two signals are not merged into one pending signal.
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(::kill(r.process->Pid(), SIGINT), 0);
    std::this_thread::sleep_for(200ms);
  }
  grpc::health::v1::HealthCheckResponse resp;
  // An answer after two SIGINTs shows that the process survived them and still serves.
  EXPECT_TRUE(healthCheck(r.channel, "plugin", &resp).ok());
  EXPECT_TRUE(shutdown(r.channel).ok());
  EXPECT_EQ(r.process->Wait(kWait), 0);
  EXPECT_THAT(r.process->Stderr(),
              HasSubstr(R"("@message":"plugin received interrupt signal, ignoring")"));
  // The logged count runs on across signals, so the second SIGINT reports 2.
  EXPECT_THAT(r.process->Stderr(), HasSubstr(R"("count":2)"));
}

TEST(PluginServices, PanicFailsOnlyThatCall) {
  Running r = start(HostLaunchOptions(CV_TESTBED_EXE));
  ASSERT_TRUE(r.process);
  grpc::Status st = checkHealth(r.channel, "panic");
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
  // The thrown text is "boom"; the recovery wrapper around the handler turns it into a status with
  // this prefix.
  EXPECT_EQ(st.error_message(), "panic triggered: boom");
  EXPECT_TRUE(checkHealth(r.channel, "fine").ok());
  EXPECT_TRUE(shutdown(r.channel).ok());
  EXPECT_EQ(r.process->Wait(kWait), 0);
  // After the exit, which the reader of standard error has followed to its end: before it, the
  // line written ahead of the answer may still be in the pipe.
  EXPECT_THAT(r.process->Stderr(), HasSubstr(R"("@message":"panic triggered")"));
  EXPECT_THAT(r.process->Stderr(), HasSubstr(R"("error":"boom")"));
  EXPECT_THAT(r.process->Stderr(), HasSubstr(R"("stack":")"));
}

TEST(PluginServices, ShutdownWhileACallRunsEndsWithStatusZero) {
  Running r = start(HostLaunchOptions(CV_TESTBED_EXE));
  ASSERT_TRUE(r.process);
  // The handler sleeps 60s and this client waits 30s, so neither ends the call before the checks
  // below. The call's own status does not matter.
  std::thread stuck([&] { checkHealth(r.channel, "block", 30000ms); });
  // Gives the call time to reach its handler. A Shutdown that came first would find nothing
  // running.
  std::this_thread::sleep_for(300ms);
  const auto before = std::chrono::steady_clock::now();
  shutdown(r.channel);
  EXPECT_EQ(r.process->Wait(kWait), 0);
  // Well under the client's 30s and the handler's 60s, so passing means the plugin left without
  // waiting for the call.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 8s);
  // The socket file must be removed on this path too, where a handler is still asleep.
  EXPECT_FALSE(exists(r.handshake.address));
  // The thread uses r by reference and must finish before r is destroyed. It returns once the
  // plugin's exit breaks the connection. Destroying it unjoined would terminate the test program.
  stuck.join();
}

TEST(InfoMode, FlagsAndExitStatuses) {
  struct Case {
    const char* exe;
    std::vector<std::string> args;
    int status;
    std::string stdout_pattern;
    const char* stderr_part;
  };
  // With both flags given, -version wins over -buildinfo. One or two dashes are accepted. An
  // unknown flag exits with 2, while -h exits with 0 and prints its usage on stderr. The test
  // build has no build stamp, so its -buildinfo fails with 1.
  const Case cases[] = {
      {CV_PLUGIN_EXE, {"-version"}, 0, R"(\d+\.\d+\.\d+\n)", nullptr},
      {CV_PLUGIN_EXE, {"-buildinfo", "-version"}, 0, R"(\d+\.\d+\.\d+\n)", nullptr},
      {CV_PLUGIN_EXE,
       {"--buildinfo"},
       0,
       R"(\{"time":\d+,"pluginID":"graphite","version":"\d+\.\d+\.\d+"(,"commit":"[0-9a-f]{40}")?\}\n)",
       nullptr},
      {CV_TESTBED_EXE,
       {"-buildinfo"},
       1,
       "",
       "get build info: build info was not set when this was compiled"},
      {CV_PLUGIN_EXE, {"-nope"}, 2, "", "flag provided but not defined: -nope"},
      {CV_PLUGIN_EXE, {"-h"}, 0, "", "Usage of"},
  };
  for (const Case& c : cases) {
    // front() needs a non-empty argument list, so a case without arguments would not work here.
    SCOPED_TRACE(c.args.front());
    auto options = HostLaunchOptions(c.exe);
    options.args = c.args;
    auto p = cvhost::PluginProcess::Start(options);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ((*p)->Wait(kWait), c.status);
    // An empty pattern matches empty output alone, so the failing cases and -h also prove that
    // stdout stays clear.
    EXPECT_TRUE(re2::RE2::FullMatch((*p)->Stdout(), re2::RE2(c.stdout_pattern))) << (*p)->Stdout();
    if (c.stderr_part != nullptr) {
      EXPECT_THAT((*p)->Stderr(), HasSubstr(c.stderr_part));
    }
  }
}

}  // namespace
