#include "rpc/serve.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <future>
#include <mutex>
#include <optional>
#include <signal.h>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <sys/stat.h>

#include "core/strings.h"
#include "log/log.h"
#include "rpc/auto_mtls.h"
#include "rpc/handshake.h"
#include "rpc/health.h"
#include "rpc/layer_log.h"
#include "rpc/multiplex.h"
#include "rpc/plugin_services.h"
#include "rpc/reflection.h"
#include "rpc/unix_socket.h"

namespace cv::rpc {
namespace {

// Running calls get this long to notice the cancellation before they are abandoned.
constexpr auto kShutdownGrace = std::chrono::seconds(2);

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// Counts SIGINTs; the handler only writes a byte, a thread does the logging.
int g_interrupt_pipe[2] = {-1, -1};
void onInterrupt(int) {
  const int saved_errno = errno;
  const char byte = 1;
  [[maybe_unused]] ssize_t n = ::write(g_interrupt_pipe[1], &byte, 1);
  errno = saved_errno;
}

void ignoreInterrupts() {
  if (::pipe2(g_interrupt_pipe, O_CLOEXEC) != 0) {
    ::signal(SIGINT, SIG_IGN);
    return;
  }
  std::thread([] {
    int64_t count = 0;
    char byte;
    for (;;) {
      ssize_t n = ::read(g_interrupt_pipe[0], &byte, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      const log::Attr attrs[] = {{"count", ++count}};
      LayerLogger().Log(log::Level::Trace, "plugin received interrupt signal, ignoring", attrs);
    }
  }).detach();
  struct sigaction sa {};
  sa.sa_handler = onInterrupt;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
}

// Everything the running server uses, kept in one place so that a stop that does not finish in
// time can be left running with all of it.
struct Session {
  // First, so that they are destroyed last: the controller, the server and the multiplexer's
  // threads signal the end of serving and may still do so while the members below are destroyed.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;

  HealthService health;
  BrokerService broker;
  std::unique_ptr<ControllerService> controller;
  ReflectionServices reflection;
  std::unique_ptr<grpc::Server> server;
  std::unique_ptr<Multiplexer> mux;  // with PLUGIN_MULTIPLEX_GRPC true

  void signalDone() {
    std::lock_guard lock(mu);
    done = true;
    cv.notify_all();
  }
  void waitDone() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return done; });
  }
};

// The forwarder's readers run until the process ends, so it is never freed once redirected.
StdioForwarder* g_stdio = nullptr;

// The session that StopServing ends; set only while Serve waits for the end.
std::mutex g_serving_mu;
Session* g_serving = nullptr;
bool g_stop_requested = false;

}  // namespace

ServeOutcome Serve(const ServeConfig& config) {
  const char* cookie = std::getenv(std::string(kMagicCookieKey).c_str());
  if (!MagicCookieMatches(cookie)) {
    std::fputs(std::string(kNotAPluginMessage).c_str(), stderr);
    std::fflush(stderr);
    std::exit(1);
  }

  VersionChoice version =
      ChooseProtocolVersion(env("PLUGIN_PROTOCOL_VERSIONS"), {kAppProtocolVersion});
  for (const std::string& warning : version.warnings) std::fputs(warning.c_str(), stderr);
  std::fflush(stderr);

  auto path = NewSocketPath(env("PLUGIN_UNIX_SOCKET_DIR"));
  if (!path) {
    LayerLogger().Error("plugin init error", {{"error", path.error()}});
    return {};
  }
  std::optional<gid_t> group;
  if (std::string g = env("PLUGIN_UNIX_SOCKET_GROUP"); !g.empty()) {
    auto gid = ResolveGroup(g);
    if (!gid) {
      LayerLogger().Error("plugin init error", {{"error", gid.error()}});
      return {};
    }
    group = *gid;
  }

  std::shared_ptr<grpc::ServerCredentials> credentials = grpc::InsecureServerCredentials();
  HandshakeFields handshake;
  handshake.core_version = kCoreProtocolVersion;
  handshake.app_version = version.version;
  handshake.network = "unix";
  handshake.address = *path;
  if (std::string client_cert = env("PLUGIN_CLIENT_CERT"); !client_cert.empty()) {
    LayerLogger().Debug("configuring server automatic mTLS");
    CertificatePool pool = ParseCertificatePool(client_cert);
    if (pool.count == 0)
      LayerLogger().Error("client cert provided but failed to parse", {{"cert", client_cert}});
    auto cert = GenerateCertificate();
    if (!cert) {
      LayerLogger().Error("failed to generate server certificate", {{"error", cert.error()}});
      std::abort();
    }
    auto tls = MutualTlsServerCredentials(*cert, pool);
    if (!tls) {
      LayerLogger().Error("failed to parse server certificate", {{"error", tls.error()}});
      std::abort();
    }
    credentials = *tls;
    handshake.server_cert = Base64NoPadding(cert->der);
  }

  auto stdio = StdioForwarder::New();
  if (!stdio) {
    std::fprintf(stderr, "Error preparing plugin: %s\n", stdio.error().Text().c_str());
    std::exit(1);
  }

  const std::string multiplex = env("PLUGIN_MULTIPLEX_GRPC");
  handshake.multiplex_field = !multiplex.empty();
  const bool multiplexed = ParseBoolTrue(multiplex);
  // Multiplexed, the gRPC server listens privately and the host's socket is the session's.
  std::string grpc_socket = *path;
  std::string private_dir;
  if (multiplexed) {
    auto dir = NewPrivateDir(env("PLUGIN_UNIX_SOCKET_DIR"));
    if (!dir) {
      LayerLogger().Error("plugin init error", {{"error", dir.error()}});
      return {};
    }
    private_dir = *dir;
    grpc_socket = private_dir + "/grpc.sock";
  }
  auto removeSockets = [&] {
    ::unlink(path->c_str());
    if (multiplexed) {
      ::unlink(grpc_socket.c_str());
      ::rmdir(private_dir.c_str());
    }
  };

  auto session = std::make_unique<Session>();
  Session* s = session.get();
  s->controller = std::make_unique<ControllerService>([s] { s->signalDone(); });
  s->health.SetStatus("plugin", grpc::health::v1::HealthCheckResponse::SERVING);
  if (multiplexed) {
    // Knocks arrive through the session, so the multiplexer exists before the first one.
    s->broker.SetKnockAnswer(
        [s](const plugin::ConnInfo& knock) { return s->mux->AnswerKnock(knock); });
  }

  std::vector<std::string> names = {
      grpc::health::v1::Health::service_full_name(), plugin::GRPCBroker::service_full_name(),
      plugin::GRPCController::service_full_name(), plugin::GRPCStdio::service_full_name()};
  for (const PluginService& p : config.plugins) {
    if (p.service == nullptr) {
      LayerLogger().Error(
          "protocol init",
          {{"error", fmt::format("{} is not a GRPC-compatible plugin", Quote(p.name))}});
      return {};
    }
    if (std::find(names.begin(), names.end(), p.full_name) != names.end()) {
      LayerLogger().Error(
          "protocol init",
          {{"error", fmt::format("error registering {}: service {} is registered twice",
                                 Quote(p.name), p.full_name)}});
      return {};
    }
    names.push_back(p.full_name);
  }
  s->reflection = NewReflectionServices(names);

  grpc::ServerBuilder builder;
  ConfigureServerBuilder(builder, config.server);
  builder.AddListeningPort("unix:" + grpc_socket, credentials);
  builder.RegisterService(&s->health);
  builder.RegisterService(s->reflection.v1.get());
  builder.RegisterService(s->reflection.v1alpha.get());
  builder.RegisterService(&s->broker);
  builder.RegisterService(s->controller.get());
  builder.RegisterService(stdio->get());
  for (const PluginService& p : config.plugins) builder.RegisterService(p.service);

  // The socket is created by the start below; a restrictive umask keeps it private from the
  // first moment, before its final bits and group are set.
  const mode_t old_umask = ::umask(0177);
  s->server = builder.BuildAndStart();
  ::umask(old_umask);
  if (!s->server) {
    LayerLogger().Error(
        "plugin init error",
        {{"error", fmt::format("listen unix {}: server failed to start", grpc_socket)}});
    removeSockets();
    return {};
  }
  int mux_listener = -1;
  if (multiplexed) {
    auto listener = ListenUnix(*path);
    if (!listener) {
      LayerLogger().Error("plugin init error", {{"error", listener.error()}});
      s->server->Shutdown(std::chrono::system_clock::now());
      removeSockets();
      return {};
    }
    mux_listener = *listener;
  }
  if (Status secured = SecureSocketFile(*path, group); !secured) {
    LayerLogger().Error("plugin init error", {{"error", secured.error()}});
    s->server->Shutdown(std::chrono::system_clock::now());
    if (mux_listener >= 0) ::close(mux_listener);
    removeSockets();
    return {};
  }
  if (multiplexed) {
    s->mux = Multiplexer::Start(
        mux_listener, [grpc_socket] { return ConnectUnix(grpc_socket); }, [s] { s->signalDone(); });
    for (const auto& [id, connector] : config.brokered) s->mux->ServeBrokered(id, connector);
  }

  LayerLogger().Debug("plugin address", {{"network", "unix"}, {"address", *path}});
  std::string line = HandshakeLine(handshake) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);

  ignoreInterrupts();

  g_stdio = stdio->release();
  if (Status redirected = g_stdio->Redirect(); !redirected)
    LayerLogger().Warn("error copying stdio data, stopping copy", {{"err", redirected.error()}});

  {
    std::lock_guard lock(g_serving_mu);
    g_serving = s;
    if (g_stop_requested) s->signalDone();
  }
  s->waitDone();
  {
    std::lock_guard lock(g_serving_mu);
    g_serving = nullptr;
  }

  s->health.Shutdown();
  s->broker.Close();
  g_stdio->Close();
  // Cancel running calls at once and give them a moment to notice before giving up on them.
  auto stopped = std::async(std::launch::async,
                            [s] { s->server->Shutdown(std::chrono::system_clock::now()); });
  const bool finished = stopped.wait_for(kShutdownGrace) == std::future_status::ready;
  if (s->mux) s->mux->Shutdown();
  removeSockets();
  if (!finished) {
    // The server thread and the stuck calls still use the session; keep it, and the future
    // (whose destructor would wait), alive until the process ends.
    session.release();
    new std::future<void>(std::move(stopped));
    return ServeOutcome{.calls_abandoned = true};
  }
  return {};
}

void StopServing() {
  std::lock_guard lock(g_serving_mu);
  g_stop_requested = true;
  if (g_serving != nullptr) g_serving->signalDone();
}

}  // namespace cv::rpc
