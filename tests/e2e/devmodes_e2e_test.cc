// The development modes and the multiplexed connection, with the real executables: a standalone
// server in a plugin tree, the locator copy the host starts, and a host that multiplexes.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <signal.h>
#include <thread>
#include <unistd.h>

#include <gmock/gmock.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel_posix.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "grpc/health/v1/health.grpc.pb.h"
#include "host_options.h"
#include "plugin/grpc_broker.grpc.pb.h"
#include "plugin/grpc_controller.grpc.pb.h"
#include "plugin_process.h"
#include "pluginv2/backend.grpc.pb.h"
#include "rpc/multiplex.h"
#include "rpc/raw_yamux.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;
using cvhost::test::HostLaunchOptions;

constexpr auto kWait = 10s;
constexpr auto kPromptExit = 5s;

std::unique_ptr<grpc::ClientContext> callContext() {
  auto ctx = std::make_unique<grpc::ClientContext>();
  ctx->set_deadline(std::chrono::system_clock::now() + 5s);
  return ctx;
}

grpc::Status checkHealth(const std::shared_ptr<grpc::Channel>& channel,
                         pluginv2::CheckHealthResponse* resp) {
  auto ctx = callContext();
  return pluginv2::Diagnostics::NewStub(channel)->CheckHealth(ctx.get(), {}, resp);
}

grpc::Status layerHealth(const std::shared_ptr<grpc::Channel>& channel,
                         const std::string& service) {
  auto ctx = callContext();
  grpc::health::v1::HealthCheckRequest req;
  req.set_service(service);
  grpc::health::v1::HealthCheckResponse resp;
  grpc::Status st = grpc::health::v1::Health::NewStub(channel)->Check(ctx.get(), req, &resp);
  if (st.ok() && resp.status() != grpc::health::v1::HealthCheckResponse::SERVING)
    return grpc::Status(grpc::StatusCode::INTERNAL, "not serving");
  return st;
}

grpc::Status shutdown(const std::shared_ptr<grpc::Channel>& channel) {
  auto ctx = callContext();
  plugin::Empty req, resp;
  grpc::Status st = plugin::GRPCController::NewStub(channel)->Shutdown(ctx.get(), req, &resp);
  return st.error_code() == grpc::StatusCode::UNAVAILABLE ? grpc::Status::OK : st;
}

bool eventually(const std::function<bool()>& condition) {
  for (int i = 0; i < 1000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A plugin tree as a developer has it: <root>/pkg (where the server is started), and
// <root>/dist with plugin.json and a copy of the executable under a name unique to this run, so
// that stopping "other copies" touches nothing outside the test.
struct PluginTree {
  PluginTree() {
    char dir[] = "/tmp/cv-devmodesXXXXXX";
    EXPECT_NE(::mkdtemp(dir), nullptr);
    root = dir;
    exe_name = "gpx_devmodes_" + std::to_string(::getpid());
    fs::create_directories(root / "pkg");
    fs::create_directories(root / "dist");
    std::ofstream(root / "dist" / "plugin.json")
        << R"({"type":"datasource","id":"graphite","executable":")" << exe_name << R"("})";
    fs::copy_file(CV_PLUGIN_EXE, exe());
  }
  ~PluginTree() { fs::remove_all(root); }
  fs::path dist() const { return root / "dist"; }
  std::string exe() const { return (root / "dist" / exe_name).string(); }

  fs::path root;
  std::string exe_name;
};

// Started by hand with -standalone from pkg/, the server finds dist/, writes both files (0600),
// serves over TCP; the copy the host starts points the host there; SIGTERM removes both files
// and stops the locator copy too.
TEST(Standalone, ServesOverTcpForTheLocatorAndCleansUpOnSigterm) {
  PluginTree tree;
  // Not copies of this plugin, though their command lines name its executable: another checkout's
  // build of the same name, waiting in plugin mode for a host, and a shell whose script names it.
  PluginTree other_checkout;
  fs::rename(other_checkout.exe(), other_checkout.dist() / tree.exe_name);
  auto other_copy = cvhost::PluginProcess::Start(
      HostLaunchOptions((other_checkout.dist() / tree.exe_name).c_str()));
  ASSERT_TRUE(other_copy.has_value());
  ASSERT_TRUE((*other_copy)->ReadHandshake().has_value());
  cvhost::LaunchOptions script;
  script.executable = "/bin/sh";
  script.args = {"-c", "sleep 60 # " + tree.exe()};
  auto named_only = cvhost::PluginProcess::Start(script);
  ASSERT_TRUE(named_only.has_value());
  auto options = HostLaunchOptions(tree.exe().c_str());
  options.env["corvane_plugin_type"] = std::nullopt;
  options.args = {"-standalone"};
  options.working_dir = (tree.root / "pkg").string();
  auto server = cvhost::PluginProcess::Start(options);
  ASSERT_TRUE(server.has_value()) << server.error().Text();

  const fs::path address_file = tree.dist() / "standalone.txt", pid_file = tree.dist() / "pid.txt";
  ASSERT_TRUE(eventually([&] { return fs::exists(address_file) && fs::exists(pid_file); }))
      << (*server)->Stderr();
  const std::string address = readFile(address_file);
  EXPECT_THAT(address, StartsWith("127.0.0.1:"));
  EXPECT_EQ(readFile(pid_file), std::to_string((*server)->Pid()));
  for (const fs::path& f : {address_file, pid_file})
    EXPECT_EQ(fs::status(f).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write)
        << f;
  const std::string capabilities = R"("capabilities":["diagnostics","resources","data","stream"])";
  EXPECT_THAT((*server)->StderrOnceContains(capabilities), HasSubstr(capabilities));
  EXPECT_THAT((*server)->Stderr(), HasSubstr("Standalone plugin server"));

  // The locator: the same executable, started as the host starts plugins.
  auto locator = cvhost::PluginProcess::Start(HostLaunchOptions(tree.exe().c_str()));
  ASSERT_TRUE(locator.has_value());
  auto handshake = (*locator)->ReadHandshake();
  ASSERT_TRUE(handshake.has_value()) << handshake.error().Text();
  EXPECT_EQ(handshake->line, "1|2|tcp|" + address + "|grpc");
  const std::string locating = "Running dummy plugin locator";
  EXPECT_THAT((*locator)->StderrOnceContains(locating), HasSubstr(locating));
  auto channel = (*locator)->Connect(*handshake);
  ASSERT_TRUE(channel.has_value());
  pluginv2::CheckHealthResponse resp;
  grpc::Status st = checkHealth(*channel, &resp);
  EXPECT_TRUE(st.ok()) << st.error_code() << " " << st.error_message();

  // A data query travels the whole call path over TCP. No Graphite listens at the data source's
  // URL, so the query's own answer reports the refused connection as the far side's fault.
  {
    grpc::ClientContext qctx;
    qctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    pluginv2::QueryDataRequest req;
    auto* ds = req.mutable_plugincontext()->mutable_datasourceinstancesettings();
    ds->set_id(1);
    ds->set_uid("ds-1");
    ds->set_url("http://127.0.0.1:1");
    ds->set_lastupdatedms(1);
    auto* q = req.add_queries();
    q->set_refid("A");
    q->set_json(R"({"target":"demo.temperature"})");
    q->mutable_timerange()->set_fromepochms(1700000000000);
    q->mutable_timerange()->set_toepochms(1700003600000);
    pluginv2::QueryDataResponse out;
    grpc::Status qs = pluginv2::Data::NewStub(*channel)->QueryData(&qctx, req, &out);
    ASSERT_TRUE(qs.ok()) << qs.error_code() << " " << qs.error_message();
    ASSERT_EQ(out.responses().count("A"), 1u);
    EXPECT_EQ(out.responses().at("A").errorsource(), "downstream");
    EXPECT_THAT(out.responses().at("A").error(), HasSubstr("connection refused"));
  }

  ASSERT_EQ(::kill((*server)->Pid(), SIGTERM), 0);
  EXPECT_EQ((*server)->Wait(kWait), 0) << (*server)->Stderr();
  EXPECT_FALSE(fs::exists(address_file));
  EXPECT_FALSE(fs::exists(pid_file));
  EXPECT_THAT((*server)->Stderr(), HasSubstr("Cleaning up standalone address and pid files"));
  EXPECT_EQ((*locator)->Wait(kWait), 128 + SIGKILL) << "the clean-up stops other running copies";
  EXPECT_THAT((*server)->Stderr(),
              HasSubstr("Killing process: " + std::to_string((*locator)->Pid())));
  for (auto* spared : {&*other_copy, &*named_only}) {
    EXPECT_EQ((*spared)->Wait(0ms), std::nullopt) << "pid " << (*spared)->Pid() << " was stopped";
    EXPECT_THAT((*server)->Stderr(),
                Not(HasSubstr("Killing process: " + std::to_string((*spared)->Pid()))));
    (*spared)->Kill();
  }
}

TEST(Standalone, FallsBackToPluginModeWhenTheServerIsGoneOrNotFound) {
  // "pid.txt" names a process that has ended: the locator is off, plugin mode serves.
  {
    PluginTree tree;
    pid_t dead = ::fork();
    if (dead == 0) ::_exit(0);
    ASSERT_GT(dead, 0);
    ::waitpid(dead, nullptr, 0);
    std::ofstream(tree.dist() / "standalone.txt") << "127.0.0.1:1";
    std::ofstream(tree.dist() / "pid.txt") << dead;
    auto p = cvhost::PluginProcess::Start(HostLaunchOptions(tree.exe().c_str()));
    ASSERT_TRUE(p.has_value());
    auto h = (*p)->ReadHandshake();
    ASSERT_TRUE(h.has_value()) << h.error().Text();
    EXPECT_EQ(h->network, "unix");
    const std::string not_running = " Error: standalone server is not running\n";
    EXPECT_THAT((*p)->StderrOnceContains(not_running), HasSubstr(not_running));
  }
  // -standalone where no plugin.json names graphite: the plain logger says so, and plugin mode
  // (started by hand, without the cookie) ends with status 1.
  {
    char dir[] = "/tmp/cv-emptyXXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    std::ofstream(std::string(dir) + "/plugin.json") << R"({"id":"other"})";
    auto options = HostLaunchOptions(CV_PLUGIN_EXE);
    options.env["corvane_plugin_type"] = std::nullopt;
    options.args = {"-standalone"};
    options.working_dir = dir;
    auto p = cvhost::PluginProcess::Start(options);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ((*p)->Wait(kWait), 1);
    EXPECT_THAT((*p)->Stderr(),
                HasSubstr(" Error: plugin directory not found for plugin ID: graphite\n"));
    EXPECT_THAT((*p)->Stderr(), HasSubstr("This binary is a plugin."));
    EXPECT_EQ((*p)->Stdout(), "");
    fs::remove_all(dir);
  }
}

bool processEnded(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const size_t close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

// A host killed outright never calls Shutdown: the plugin notices that its parent is gone, ends
// the way Shutdown ends it (socket deleted, status 0) and says why.
TEST(PluginMode, EndsWhenTheHostIsKilled) {
  auto options = HostLaunchOptions(CV_PLUGIN_EXE);
  options.executable = "/bin/sh";
  options.args = {"-c", "\"$0\" & echo \"plugin pid $!\" >&2; wait", CV_PLUGIN_EXE};
  auto host = cvhost::PluginProcess::Start(options);
  ASSERT_TRUE(host.has_value());
  auto h = (*host)->ReadHandshake();
  ASSERT_TRUE(h.has_value()) << h.error().Text();
  const std::string stderr_text = (*host)->StderrOnceContains("plugin pid ");
  const size_t at = stderr_text.find("plugin pid ");
  ASSERT_NE(at, std::string::npos);
  const pid_t plugin_pid = std::stoi(stderr_text.substr(at + 11));
  ASSERT_TRUE(fs::exists(h->address));

  ASSERT_EQ(::kill((*host)->Pid(), SIGKILL), 0);
  EXPECT_EQ((*host)->Wait(kWait), 128 + SIGKILL);
  EXPECT_TRUE(eventually([&] { return processEnded(plugin_pid); }))
      << "the orphaned plugin still runs";
  EXPECT_FALSE(fs::exists(h->address));
  const std::string logged = (*host)->StderrOnceContains("Plugin server exited");
  EXPECT_THAT(logged, HasSubstr("Host process ended, stopping the plugin"));
  EXPECT_THAT(logged, HasSubstr("Plugin server exited"));
  if (!processEnded(plugin_pid)) ::kill(plugin_pid, SIGKILL);
}

// cvhost as a multiplexing host: health, a data query larger than the stream window, a brokered
// connection, and Shutdown, plain and with automatic mutual TLS inside the streams.
TEST(Multiplexed, ServesTheHostThroughOneConnection) {
  for (bool mtls : {false, true}) {
    SCOPED_TRACE(mtls ? "mtls" : "plain");
    auto options = HostLaunchOptions(CV_DEVMODES_TESTBED_EXE);
    options.multiplex = true;
    options.mtls = mtls;
    auto p = cvhost::PluginProcess::Start(options);
    ASSERT_TRUE(p.has_value());
    auto h = (*p)->ReadHandshake();
    ASSERT_TRUE(h.has_value()) << h.error().Text();
    ASSERT_EQ(h->extra, std::vector<std::string>{"true"});
    auto channel = (*p)->Connect(*h);
    ASSERT_TRUE(channel.has_value()) << channel.error().Text();

    EXPECT_TRUE(layerHealth(*channel, "plugin").ok());
    pluginv2::CheckHealthResponse health;
    ASSERT_TRUE(checkHealth(*channel, &health).ok());
    EXPECT_EQ(health.message(), "testbed ok");

    pluginv2::QueryDataRequest req;
    auto* q = req.add_queries();
    q->set_refid("A");
    q->set_maxdatapoints(3 * 1024 * 1024 + 17);
    pluginv2::QueryDataResponse resp;
    auto ctx = callContext();
    grpc::Status st = pluginv2::Data::NewStub(*channel)->QueryData(ctx.get(), req, &resp);
    ASSERT_TRUE(st.ok()) << st.error_message();
    const std::string& frame = resp.responses().at("A").frames(0);
    ASSERT_EQ(frame.size(), 3u * 1024 * 1024 + 17);
    bool intact = true;
    for (size_t i = 0; i < frame.size() && intact; ++i)
      intact = frame[i] == static_cast<char>(i * 31 % 251);
    EXPECT_TRUE(intact);

    if (!mtls) {
      // The host dials broker id 1: knock, ack, then the next stream reaches the brokered server.
      auto bctx = callContext();
      auto broker = plugin::GRPCBroker::NewStub(*channel)->StartStream(bctx.get());
      for (uint32_t id : {5u, 1u}) {
        plugin::ConnInfo knock, reply;
        knock.set_service_id(id);
        knock.mutable_knock()->set_knock(true);
        ASSERT_TRUE(broker->Write(knock));
        ASSERT_TRUE(broker->Read(&reply));
        EXPECT_EQ(reply.service_id(), id);
        EXPECT_TRUE(reply.knock().knock() && reply.knock().ack());
        EXPECT_EQ(reply.knock().error(), id == 1 ? "" : "no listener for id 5");
      }
      auto brokered = (*p)->OpenStreamChannel();
      ASSERT_TRUE(brokered.has_value());
      EXPECT_TRUE(layerHealth(*brokered, "").ok());
      bctx->TryCancel();
    }

    // Well within the host's patience: after a large answer the process once waited ten seconds
    // for gRPC's own shutdown before it ended.
    EXPECT_TRUE(shutdown(*channel).ok());
    EXPECT_EQ((*p)->Wait(kPromptExit), 0);
    EXPECT_FALSE(fs::exists(h->address));
  }
}

// The real plugin on the wire, with a peer that knows only the frame format: the main stream is
// acknowledged and carries HTTP/2, pings are answered, and Shutdown ends with Go Away.
TEST(Multiplexed, FramesAsAGoHostExpects) {
  auto options = HostLaunchOptions(CV_PLUGIN_EXE);
  options.env["PLUGIN_MULTIPLEX_GRPC"] = "true";
  auto p = cvhost::PluginProcess::Start(options);
  ASSERT_TRUE(p.has_value());
  auto h = (*p)->ReadHandshake();
  ASSERT_TRUE(h.has_value());
  auto conn = cv::rpc::ConnectUnix(h->address);
  ASSERT_TRUE(conn.has_value());
  rawyamux::Peer peer(*conn);
  using rawyamux::Frame;

  const std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  const std::string empty_settings("\0\0\0\4\0\0\0\0\0", 9);
  peer.Send(rawyamux::header(rawyamux::kWindowUpdate, rawyamux::kSyn, 1, 0) +
            rawyamux::data(1, preface + empty_settings));
  auto first = peer.WaitFor([](const Frame& f) { return f.stream == 1; });
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->flags & rawyamux::kAck);
  auto settings =
      peer.WaitFor([](const Frame& f) { return f.stream == 1 && f.payload.size() >= 9; });
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->payload[3], '\x04') << "the server's first HTTP/2 frame is SETTINGS";

  peer.Send(rawyamux::header(rawyamux::kPing, rawyamux::kSyn, 0, 0xC0FFEE));
  auto pong = peer.WaitFor([](const Frame& f) { return f.type == rawyamux::kPing; });
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->flags, rawyamux::kAck);
  EXPECT_EQ(pong->length, 0xC0FFEEu);

  // A second stream, without a knock, is a gRPC connection of its own.
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  peer.Bridge(3, pair[0]);
  peer.Send(rawyamux::header(rawyamux::kWindowUpdate, rawyamux::kSyn, 3, 0));
  auto channel = grpc::CreateInsecureChannelFromFd("multiplexed", pair[1]);
  EXPECT_TRUE(layerHealth(channel, "plugin").ok());
  EXPECT_TRUE(shutdown(channel).ok());

  ASSERT_TRUE(peer.WaitClosed());
  auto away = peer.WaitFor([](const Frame& f) { return f.type == rawyamux::kGoAway; }, 0ms);
  ASSERT_TRUE(away);
  EXPECT_EQ(away->length, 0u);
  // Streams that the server's immediate stop cuts off may be reset before the Go Away; the host is
  // ending the session anyway, so only the normal Go Away code above is required.
  EXPECT_EQ((*p)->Wait(kWait), 0);
  EXPECT_FALSE(fs::exists(h->address));
  ::close(pair[0]);
}

}  // namespace
