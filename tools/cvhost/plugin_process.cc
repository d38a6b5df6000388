/*
 * Launches a plugin executable with a merged environment and piped output, reads the handshake
 * line it prints, and builds gRPC channels to the address in that line. Control runs from Start
 * through ReadHandshake and Connect to OpenStreamChannel, the last only when multiplexed. Two
 * reader threads fill output buffers guarded by one mutex, and the methods that wait for output
 * sleep on its condition variable. With multiplexing, a further thread turns local connections
 * into streams of one yamux session. The destructor ends the process first, then the session, then
 * lets go of the readers.
 */
#include "plugin_process.h"

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/create_channel_posix.h>
#include <grpcpp/security/credentials.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include "core/strings.h"
#include "rpc/auto_mtls.h"
#include "rpc/handshake.h"
#include "rpc/multiplex.h"
#include "rpc/unix_socket.h"
#include "rpc/yamux.h"

extern char** environ;

namespace cvhost {
namespace {

// Reads errno itself, so call it before anything else can overwrite the value.
cv::Error errnoError(std::string_view what) {
  return cv::NewError(fmt::format("{}: {}", what, std::strerror(errno)));
}

// Padding is optional, and a character outside the alphabet gives nullopt. Six bits are shifted in
// per character and a byte is taken out whenever eight are pending; leftover bits are dropped.
// "TWE=" loses its "=", then T and W hold 12 bits and yield 'M' with 4 left, and E makes 10,
// yielding 'a' with 2 left over.
std::optional<std::string> base64Decode(std::string_view in) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  while (!in.empty() && in.back() == '=') in.remove_suffix(1);
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    int v = value(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return out;
}

}  // namespace

// The host's side of a multiplexed connection: the yamux client session on the plugin's socket,
// and a private local socket whose connections become streams of it, so a grpc channel (plain or
// TLS, reconnecting as it likes) reaches the plugin as the host's channel would.
struct PluginProcess::Mux {
  std::unique_ptr<cv::rpc::yamux::Session> session;
  std::string dir, socket;
  int listener = -1;
  // Writing to this pipe is what ends acceptLoop, whose poll has no time-out.
  int wake[2] = {-1, -1};
  std::thread acceptor;

  static cv::Result<std::unique_ptr<Mux>> Open(const std::string& plugin_socket) {
    // An early return below destroys a half-built Mux, so the destructor must cope with
    // descriptors still at -1, empty paths and a thread that never started.
    auto m = std::make_unique<Mux>();
    auto conn = cv::rpc::ConnectUnix(plugin_socket);
    if (!conn) return cv::Unexpected(conn.error());
    cv::rpc::yamux::Session::Options client;
    client.role = cv::rpc::yamux::Role::Client;  // no accept: streams the plugin opens are refused
    m->session = cv::rpc::yamux::Session::Start(*conn, std::move(client));
    auto dir = cv::rpc::NewPrivateDir("");
    if (!dir) return cv::Unexpected(dir.error());
    m->dir = *dir;
    m->socket = m->dir + "/host.sock";
    auto listener = cv::rpc::ListenUnix(m->socket);
    if (!listener) return cv::Unexpected(listener.error());
    m->listener = *listener;
    if (::pipe2(m->wake, O_CLOEXEC) != 0) return cv::Unexpected(errnoError("pipe"));
    // The raw pointer stays valid when the unique_ptr is moved to the caller, since the Mux itself
    // does not move. The thread starts last because it uses the session, the listener and the wake
    // pipe.
    m->acceptor = std::thread([raw = m.get()] { raw->acceptLoop(); });
    return m;
  }

  void acceptLoop() {
    for (;;) {
      pollfd fds[2] = {{listener, POLLIN, 0}, {wake[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // The wake pipe is checked before the listener, so a pending connection cannot delay
      // shutdown.
      if (fds[1].revents != 0) return;
      int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      cv::IgnoreError(session->OpenOn(conn),
                      "the channel sees the refused connection and reports it");
    }
  }

  ~Mux() {
    if (wake[1] >= 0) {
      const char byte = 1;
      [[maybe_unused]] ssize_t n = ::write(wake[1], &byte, 1);
    }
    // The acceptor uses the session and both polled descriptors, so it has to be joined before any
    // of them is closed or reset.
    if (acceptor.joinable()) acceptor.join();
    for (int fd : {listener, wake[0], wake[1]})
      if (fd >= 0) ::close(fd);
    if (!socket.empty()) ::unlink(socket.c_str());
    if (!dir.empty()) ::rmdir(dir.c_str());
    session.reset();
  }
};

// Output state shared by the two reader threads and the PluginProcess methods. The mutex guards
// the buffers and the closed flags; `changed` is notified after each append and at each end of
// stream.
struct PluginProcess::Streams {
  std::mutex mu;
  std::condition_variable changed;
  std::string out, err;
  bool out_closed = false, err_closed = false;
  std::thread out_reader, err_reader;

  void read(int fd, bool is_out) {
    char buf[4096];
    for (;;) {
      // The blocking read happens without the lock, so a silent plugin does not block callers of
      // Stdout or Stderr.
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      std::lock_guard lock(mu);
      // End of file and a real read error are treated alike: the stream counts as closed, which
      // releases the waiters.
      if (n <= 0) {
        (is_out ? out_closed : err_closed) = true;
        changed.notify_all();
        break;
      }
      (is_out ? out : err).append(buf, static_cast<size_t>(n));
      changed.notify_all();
    }
    ::close(fd);
  }
};

cv::Result<Handshake> ParseHandshake(std::string_view line) {
  std::vector<std::string_view> fields = cv::Split(line, "|");
  if (fields.size() < 5)
    return cv::Unexpected(cv::NewError(fmt::format("bad handshake line {}", cv::Quote(line))));
  Handshake h;
  h.line = std::string(line);
  // atoi gives 0 for a field that does not start with a number, so a malformed version is not
  // reported as an error here.
  auto number = [](std::string_view s) {
    return std::atoi(std::string(s).c_str());
  };
  h.core_version = number(fields[0]);
  h.app_version = number(fields[1]);
  h.network = fields[2];
  h.address = fields[3];
  h.protocol = fields[4];
  if (fields.size() > 5) h.server_cert = fields[5];
  for (size_t i = 6; i < fields.size(); ++i) h.extra.emplace_back(fields[i]);
  return h;
}

cv::Result<std::unique_ptr<PluginProcess>> PluginProcess::Start(LaunchOptions options) {
  std::unique_ptr<PluginProcess> p(new PluginProcess());
  if (options.mtls) {
    auto cert = cv::rpc::GenerateCertificate();
    if (!cert) return cv::Unexpected(cert.error());
    options.env["PLUGIN_CLIENT_CERT"] = cert->cert_pem;
    p->client_cert_pem_ = cert->cert_pem;
    p->client_key_pem_ = cert->key_pem;
    // The environment keeps announcing the first certificate while the channel will present the
    // second, so the two do not match.
    if (options.present_untrusted_cert) {
      auto other = cv::rpc::GenerateCertificate();
      if (!other) return cv::Unexpected(other.error());
      p->client_cert_pem_ = other->cert_pem;
      p->client_key_pem_ = other->key_pem;
    }
  }

  if (options.multiplex) options.env["PLUGIN_MULTIPLEX_GRPC"] = "true";

  // The inherited variables go in first and options.env is applied on top, so the caller's values
  // win and a nullopt removes an inherited entry.
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string_view::npos)
      env[std::string(kv.substr(0, eq))] = std::string(kv.substr(eq + 1));
  }
  for (const auto& [k, v] : options.env) {
    if (v)
      env[k] = *v;
    else
      env.erase(k);
  }
  // A host that asks for multiplexing speaks it, whichever way the variable was set.
  if (auto m = env.find("PLUGIN_MULTIPLEX_GRPC");
      m != env.end() && cv::rpc::ParseBoolTrue(m->second))
    options.multiplex = true;
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  // The pointers are taken only after env_strings is complete: growing the vector could move its
  // strings and leave earlier pointers dangling. The argument list below follows the same order.
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_strings{options.executable};
  argv_strings.insert(argv_strings.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
    return cv::Unexpected(errnoError("pipe"));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // All pipe ends are close-on-exec, but the copies made by dup2 are not, so the plugin keeps just
  // descriptors 1 and 2 of them. The parent closes its write ends after the spawn, as otherwise
  // the readers would never see end of file.
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  if (!options.working_dir.empty())
    posix_spawn_file_actions_addchdir_np(&actions, options.working_dir.c_str());
  int rc = ::posix_spawn(&p->pid_, options.executable.c_str(), &actions, nullptr, argv.data(),
                         envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) {
    ::close(out[0]);
    ::close(err[0]);
    // posix_spawn returns its error code instead of setting errno, which errnoError reads.
    errno = rc;
    return cv::Unexpected(errnoError("start " + options.executable));
  }
  p->streams_ = std::make_shared<Streams>();
  // The readers share the buffers, so a reader left behind by the destructor stays valid.
  std::shared_ptr<Streams> s = p->streams_;
  s->out_reader = std::thread([s, fd = out[0]] { s->read(fd, true); });
  s->err_reader = std::thread([s, fd = err[0]] { s->read(fd, false); });
  p->options_ = std::move(options);
  return p;
}

PluginProcess::~PluginProcess() {
  // A cached status means the child has been reaped and its pid may belong to another process, so
  // it must not be signalled again.
  if (pid_ > 0 && !status_) {
    Kill();
    Wait(std::chrono::seconds(5));
  }
  mux_.reset();
  if (streams_) {
    // The readers end once every copy of the pipes' write ends is closed, which includes any
    // child the plugin started; do not hang on a straggler.
    std::unique_lock lock(streams_->mu);
    // Joining is quick only when both streams have ended. Otherwise both threads are detached,
    // which also lets Streams be destroyed later, as destroying a joinable std::thread ends the
    // program.
    const bool closed = streams_->out_closed && streams_->err_closed;
    lock.unlock();
    for (std::thread* t : {&streams_->out_reader, &streams_->err_reader}) {
      if (closed)
        t->join();
      else
        t->detach();
    }
  }
}

cv::Result<Handshake> PluginProcess::ReadHandshake() {
  std::unique_lock lock(streams_->mu);
  // The end of the stream also satisfies the wait, so a plugin that exits early fails at once
  // instead of using up the time-out. The line stays in the buffer, so a second call parses the
  // same one.
  bool got = streams_->changed.wait_for(lock, options_.handshake_timeout, [&] {
    return streams_->out.find('\n') != std::string::npos || streams_->out_closed;
  });
  auto nl = streams_->out.find('\n');
  if (!got || nl == std::string::npos)
    return cv::Unexpected(
        cv::NewError(fmt::format("no handshake line; stdout {} stderr {}", cv::Quote(streams_->out),
                                 cv::Quote(streams_->err))));
  return ParseHandshake(std::string_view(streams_->out).substr(0, nl));
}

cv::Result<std::shared_ptr<grpc::Channel>> PluginProcess::Connect(const Handshake& handshake) {
  std::string target =
      handshake.network == "unix" ? "unix:" + handshake.address : handshake.address;
  if (handshake.network == "tcp" && !target.empty() && target.front() == ':')
    target = "localhost" + target;
  if (options_.multiplex && handshake.network == "unix") {
    // extra[0] is the seventh field: in "1|1|unix|/tmp/p.sock|grpc||true" the sixth is empty and
    // extra holds "true".
    if (handshake.extra.empty() || !cv::rpc::ParseBoolTrue(handshake.extra[0]))
      return cv::Unexpected(cv::NewError(
          "client requested gRPC broker multiplexing but plugin does not support the feature"));
    auto mux = Mux::Open(handshake.address);
    if (!mux) return cv::Unexpected(mux.error());
    mux_ = std::move(*mux);
    target = "unix:" + mux_->socket;
  }
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(-1);
  if (handshake.server_cert.empty()) {
    return grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args);
  }
  auto der = base64Decode(handshake.server_cert);
  if (!der) return cv::Unexpected(cv::NewError("handshake certificate is not base64"));
  grpc::SslCredentialsOptions ssl;
  // The certificate from the handshake is the sole trust root, so the channel accepts just a
  // server that chains to it. The name override makes the host name check run against "localhost"
  // whatever the target is, a socket path included.
  ssl.pem_root_certs = cv::rpc::DerToPem(*der);
  ssl.pem_cert_chain = client_cert_pem_;
  ssl.pem_private_key = client_key_pem_;
  args.SetSslTargetNameOverride("localhost");
  return grpc::CreateCustomChannel(target, grpc::SslCredentials(ssl), args);
}

cv::Result<std::shared_ptr<grpc::Channel>> PluginProcess::OpenStreamChannel() {
  if (!mux_) return cv::Unexpected(cv::NewError("not multiplexed"));
  auto fd = mux_->session->Open();
  if (!fd) return cv::Unexpected(fd.error());
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(-1);
  // The descriptor is already connected, so "brokered" is a label and not an address to resolve.
  return grpc::CreateCustomInsecureChannelFromFd("brokered", *fd, args);
}

std::optional<int> PluginProcess::Wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    // The child is polled every 10 ms, and the first check comes before the deadline test, so a
    // zero time-out still picks up a process that has ended.
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // A process killed by SIGKILL (9) gives 137. The value is cached because a reaped child
      // cannot be waited for twice.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      // Let the readers take the last output.
      std::unique_lock lock(streams_->mu);
      // The wait is bounded because a child of the plugin may still hold the write ends open.
      streams_->changed.wait_for(lock, std::chrono::seconds(2),
                                 [&] { return streams_->out_closed && streams_->err_closed; });
      return status_;
    }
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void PluginProcess::Kill() {
  if (pid_ > 0 && !status_) ::kill(pid_, SIGKILL);
}

std::string PluginProcess::Stdout() const {
  std::lock_guard lock(streams_->mu);
  return streams_->out;
}

std::string PluginProcess::Stderr() const {
  std::lock_guard lock(streams_->mu);
  return streams_->err;
}

std::string PluginProcess::StderrOnceContains(std::string_view text,
                                              std::chrono::milliseconds timeout) const {
  std::unique_lock lock(streams_->mu);
  streams_->changed.wait_for(lock, timeout, [&] {
    return streams_->err.find(text) != std::string::npos || streams_->err_closed;
  });
  // Returns the whole buffer in every case, so the caller has to check whether the text is really
  // there.
  return streams_->err;
}

}  // namespace cvhost
