#include "app/standalone.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <future>
#include <memory>
#include <netdb.h>
#include <signal.h>
#include <simdjson.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <fmt/format.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include "app/plain_log.h"
#include "core/strings.h"
#include "log/log.h"

namespace cv::app {
namespace {

// Running calls get this long to notice the cancellation once a signal stops the server.
constexpr auto kStopGrace = std::chrono::seconds(2);

Error errnoError(std::string_view what, int err = errno) {
  return NewError(fmt::format("{}: {}", what, std::strerror(err)));
}

std::string joinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The member as a non-empty text; nullopt when the file cannot be read or parsed, or the member
// is missing, empty or not a text.
std::optional<std::string> pluginJsonMember(const std::string& file, std::string_view member) {
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  if (parser.load(file).get(doc)) return std::nullopt;
  std::string_view value;
  if (doc[member].get(value) || value.empty()) return std::nullopt;
  return std::string(value);
}

// filepath.Walk's order: a directory's entries sorted by name, each directory before its
// children; symbolic links are not followed.
Result<std::optional<std::string>> walk(const std::string& dir, std::string_view plugin_id) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Unexpected(errnoError(fmt::format("open {}", dir)));
  std::vector<std::pair<std::string, bool>> entries;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    const std::string path = joinPath(dir, name);
    const bool is_dir = ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    entries.emplace_back(std::string(name), is_dir);
  }
  ::closedir(d);
  std::sort(entries.begin(), entries.end());
  for (const auto& [name, is_dir] : entries) {
    const std::string path = joinPath(dir, name);
    if (is_dir) {
      auto found = walk(path, plugin_id);
      if (!found || *found) return found;
    } else if (name == "plugin.json" && pluginJsonMember(path, "id") == plugin_id) {
      return std::optional<std::string>(dir);
    }
  }
  return std::optional<std::string>();
}

Result<std::string> freeLoopbackAddress() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Unexpected(errnoError("socket"));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    Error err = errnoError("listen tcp 127.0.0.1:0");
    ::close(fd);
    return Unexpected(err);
  }
  ::close(fd);
  return fmt::format("127.0.0.1:{}", ntohs(addr.sin_port));
}

Status writePrivateFile(const std::string& path, std::string_view content) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Unexpected(errnoError(fmt::format("open {}", path)));
  // An older file keeps its bits through O_CREAT; the files must not be readable by others.
  ::fchmod(fd, 0600);
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Error err = errnoError(fmt::format("write {}", path));
      ::close(fd);
      return Unexpected(err);
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return Unexpected(errnoError(fmt::format("close {}", path)));
  return Ok();
}

Status removeIfPresent(const std::string& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return Ok();
  return Unexpected(errnoError(fmt::format("remove {}", path)));
}

struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileId&) const = default;
};

std::optional<FileId> fileId(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

// The real and effective user of a process, from the "Uid:" line of its status.
std::optional<std::pair<uid_t, uid_t>> processUsers(pid_t pid) {
  std::FILE* f = std::fopen(fmt::format("/proc/{}/status", pid).c_str(), "r");
  if (f == nullptr) return std::nullopt;
  std::optional<std::pair<uid_t, uid_t>> users;
  char line[256];
  while (std::fgets(line, sizeof line, f) != nullptr) {
    unsigned real = 0, effective = 0;
    if (std::sscanf(line, "Uid: %u %u", &real, &effective) == 2) {
      users.emplace(real, effective);
      break;
    }
  }
  std::fclose(f);
  return users;
}

// The path that /proc/PID/exe names; a file replaced since the start (a rebuild) keeps its old
// path with " (deleted)" after it.
std::string executablePath(pid_t pid) {
  char buf[4096];
  const ssize_t n = ::readlink(fmt::format("/proc/{}/exe", pid).c_str(), buf, sizeof buf - 1);
  if (n <= 0) return {};
  std::string path(buf, static_cast<size_t>(n));
  constexpr std::string_view kDeleted = " (deleted)";
  if (HasSuffix(path, kDeleted)) path.resize(path.size() - kDeleted.size());
  return path;
}

// What makes a running process a copy of this plugin: its executable is this process's own file,
// or the file of that name in the plugin directory, and it runs as our user. A command line that
// merely names the executable (an editor, a grep, another user's or another checkout's plugin)
// does not count.
struct CopyMatcher {
  std::optional<FileId> own_file;
  std::string plugin_exe;  // canonical path of the plugin directory's executable
  uid_t uid = 0, euid = 0;

  bool matches(pid_t pid) const {
    const auto users = processUsers(pid);
    if (!users || users->first != uid || users->second != euid) return false;
    if (own_file && fileId(fmt::format("/proc/{}/exe", pid)) == own_file) return true;
    return !plugin_exe.empty() && executablePath(pid) == plugin_exe;
  }
};

Result<std::vector<pid_t>> processIds() {
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return Unexpected(errnoError("open /proc"));
  std::vector<pid_t> pids;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string_view::npos) continue;
    pids.push_back(static_cast<pid_t>(std::strtol(e->d_name, nullptr, 10)));
  }
  ::closedir(d);
  return pids;
}

// This process and the ones it runs under. A debugger or wrapper that started this copy may run
// the same file; it is never another copy, and killing it would end this one with it.
std::vector<pid_t> selfAndAncestors() {
  std::vector<pid_t> out{::getpid()};
  pid_t pid = ::getppid();
  while (pid > 1 && out.size() < 64) {
    out.push_back(pid);
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    std::FILE* f = std::fopen(path, "r");
    if (f == nullptr) break;
    // pid (comm) state ppid ...; comm may hold spaces and parentheses, so read after the last ')'.
    char buf[1024];
    const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = '\0';
    const char* close = std::strrchr(buf, ')');
    int parent = 0;
    if (close == nullptr || std::sscanf(close + 1, " %*c %d", &parent) != 1) break;
    pid = parent;
  }
  return out;
}

// The address as grpc wants it: an empty host (":5000") means every interface, as in Go.
std::string listenTarget(const std::string& address) {
  if (!address.empty() && address.front() == ':') return "[::]" + address;
  return address;
}

// Why a listen failed, for the error text: grpc's builder only says that it did.
std::string listenFailure(const std::string& address) {
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos) return "missing port in address";
  std::string host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  const std::string port = address.substr(colon + 1);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found);
      rc != 0)
    return fmt::format("lookup {}: {}", host, ::gai_strerror(rc));
  std::string why = "server failed to start";
  int fd = ::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, found->ai_protocol);
  if (fd >= 0 && ::bind(fd, found->ai_addr, found->ai_addrlen) != 0)
    why = fmt::format("bind: {}", std::strerror(errno));
  if (fd >= 0) ::close(fd);
  ::freeaddrinfo(found);
  return why;
}

// SIGINT and SIGTERM, caught while the standalone server runs: the handler only writes a byte.
int g_signal_pipe[2] = {-1, -1};
void onStopSignal(int) {
  const int saved_errno = errno;
  const char byte = 1;
  [[maybe_unused]] ssize_t n = ::write(g_signal_pipe[1], &byte, 1);
  errno = saved_errno;
}

class StopSignals {
 public:
  StopSignals() {
    if (::pipe2(g_signal_pipe, O_CLOEXEC) != 0) return;
    struct sigaction sa {};
    sa.sa_handler = onStopSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, &old_int_);
    ::sigaction(SIGTERM, &sa, &old_term_);
    installed_ = true;
  }
  ~StopSignals() {
    if (!installed_) return;
    ::sigaction(SIGINT, &old_int_, nullptr);
    ::sigaction(SIGTERM, &old_term_, nullptr);
    ::close(g_signal_pipe[0]);
    ::close(g_signal_pipe[1]);
    g_signal_pipe[0] = g_signal_pipe[1] = -1;
  }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  bool installed() const { return installed_; }
  void wait() const {
    char byte;
    while (::read(g_signal_pipe[0], &byte, 1) < 0 && errno == EINTR) {
    }
  }

 private:
  bool installed_ = false;
  struct sigaction old_int_ {
  }, old_term_{};
};

// Capability name of a service in the standalone server's log line.
std::string capabilityName(const rpc::PluginService& service) {
  // The resource service is announced in the plural in this mode only.
  if (service.name == "resource") return "resources";
  return service.name;
}

}  // namespace

std::string StandaloneAddressVariable(std::string_view plugin_id) {
  std::string name = "CV_PLUGIN_GRPC_ADDRESS_" + ToUpper(plugin_id);
  std::replace(name.begin(), name.end(), '-', '_');
  return name;
}

std::optional<std::string> StandaloneAddressFromEnv(std::string_view plugin_id) {
  const char* v = std::getenv(StandaloneAddressVariable(plugin_id).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

Result<std::optional<std::string>> FindPluginDir(const std::string& root,
                                                 std::string_view plugin_id) {
  return walk(root, plugin_id);
}

Result<StandaloneSettings> StandaloneSettingsFor(std::string_view plugin_id,
                                                 const std::string& working_dir) {
  std::string root = working_dir;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  if (root.size() > 4 && HasSuffix(root, "/pkg")) root = root.substr(0, root.size() - 4);
  if (isDirectory(joinPath(root, "dist"))) root = joinPath(root, "dist");

  auto found = FindPluginDir(root, plugin_id);
  if (!found) PlainLog(fmt::format("findPluginDir error: {}", found.error().Text()));
  if (!found || !*found)
    return Unexpected(
        NewError(fmt::format("plugin directory not found for plugin ID: {}", plugin_id)));

  StandaloneSettings settings{.address = {}, .plugin_dir = **found};
  if (auto address = StandaloneAddressFromEnv(plugin_id)) {
    settings.address = *address;
    return settings;
  }
  auto address = freeLoopbackAddress();
  if (!address) return Unexpected(Wrap("get free port: ", address.error()));
  settings.address = *address;
  return settings;
}

std::optional<StandaloneSettings> ServerModeEnabled(std::string_view plugin_id, bool standalone) {
  if (!standalone) return std::nullopt;
  char cwd[4096];
  if (::getcwd(cwd, sizeof cwd) == nullptr) {
    PlainLog(fmt::format("Error: {}", errnoError("getwd").Text()));
    return std::nullopt;
  }
  auto settings = StandaloneSettingsFor(plugin_id, cwd);
  if (!settings) {
    PlainLog(fmt::format("Error: {}", settings.error().Text()));
    return std::nullopt;
  }
  return *std::move(settings);
}

Status CreateStandaloneAddressFile(std::string_view address, const std::string& dir) {
  return writePrivateFile(joinPath(dir, kStandaloneAddressFile), address);
}

Status CreateStandalonePIDFile(pid_t pid, const std::string& dir) {
  return writePrivateFile(joinPath(dir, kStandalonePidFile), std::to_string(pid));
}

Status CleanupStandaloneAddressFile(const std::string& dir) {
  return removeIfPresent(joinPath(dir, kStandaloneAddressFile));
}

Status CleanupStandalonePIDFile(const std::string& dir) {
  return removeIfPresent(joinPath(dir, kStandalonePidFile));
}

Result<std::string> ExecutableFromPluginJson(const std::string& dir) {
  const Error missing = NewError("plugin.json is missing: executable");
  if (auto exe = pluginJsonMember(joinPath(dir, "plugin.json"), "executable")) return *exe;
  auto nested = pluginJsonMember(joinPath(dir, "datasource/plugin.json"), "executable");
  if (!nested) return Unexpected(missing);
  if (!HasPrefix(*nested, "../"))
    return Unexpected(NewError("datasource should reference executable in root folder"));
  return nested->substr(3);
}

void FindAndKillCurrentPlugin(const std::string& plugin_dir) {
  try {
    auto exe = ExecutableFromPluginJson(plugin_dir);
    if (!exe) {
      std::fputs("missing executable in plugin.json (standalone)", stdout);
      std::fflush(stdout);
      return;
    }
    auto pids = processIds();
    if (!pids) {
      std::fputs(
          fmt::format("error scanning processes: {} ({})", pids.error().Text(), *exe).c_str(),
          stdout);
      std::fflush(stdout);
      return;
    }
    CopyMatcher copies;
    copies.own_file = fileId("/proc/self/exe");
    // The kernel names a running file by its canonical path; a file already replaced has none
    // of its own any more, so then the canonical directory stands in.
    if (char* file = ::realpath(joinPath(plugin_dir, *exe).c_str(), nullptr)) {
      copies.plugin_exe = file;
      std::free(file);
    } else if (char* dir = ::realpath(plugin_dir.c_str(), nullptr)) {
      copies.plugin_exe = joinPath(dir, *exe);
      std::free(dir);
    }
    copies.uid = ::getuid();
    copies.euid = ::geteuid();
    const std::vector<pid_t> spared = selfAndAncestors();
    for (pid_t pid : *pids) {
      if (pid <= 0 || std::find(spared.begin(), spared.end(), pid) != spared.end()) continue;
      if (!copies.matches(pid)) continue;
      PlainLog(fmt::format("Killing process: {}", pid));
      if (::kill(pid, SIGKILL) != 0) PlainLog(fmt::format("Error: {}", errnoError("kill").Text()));
    }
  } catch (const std::exception& e) {
    std::fputs(fmt::format("Error finding processes {}", e.what()).c_str(), stdout);
    std::fflush(stdout);
  }
}

Status GracefulStandaloneServe(const std::string& address, const std::string& plugin_dir,
                               const PluginSet& plugins, const rpc::ServerOptions& options) {
  if (address.empty()) return Unexpected(NewError("standalone address must be specified"));
  if (plugin_dir.empty()) return Unexpected(NewError("directory must be specified"));

  // Caught from before the files exist, so that a stop at any moment still removes them.
  StopSignals signals;
  log::Default().Info("Creating standalone address and pid files", {{"dir", plugin_dir}});
  if (Status st = CreateStandaloneAddressFile(address, plugin_dir); !st)
    return Unexpected(Wrap("create standalone address file: ", st.error()));
  if (Status st = CreateStandalonePIDFile(::getpid(), plugin_dir); !st) {
    // The address file alone would send the locator to a server that never ran.
    IgnoreError(CleanupStandaloneAddressFile(plugin_dir), "best effort before reporting");
    return Unexpected(Wrap("create standalone pid file: ", st.error()));
  }

  struct Cleanup {
    const std::string& dir;
    ~Cleanup() {
      log::Default().Info("Cleaning up standalone address and pid files");
      if (Status st = CleanupStandaloneAddressFile(dir); !st)
        log::Default().Error("Error while cleaning up standalone address file",
                             {{"error", st.error()}});
      if (Status st = CleanupStandalonePIDFile(dir); !st)
        log::Default().Error("Error while cleaning up standalone pid file",
                             {{"error", st.error()}});
      FindAndKillCurrentPlugin(dir);
    }
  };
  std::unique_ptr<Cleanup> cleanup(new Cleanup{plugin_dir});

  FindAndKillCurrentPlugin(plugin_dir);

  grpc::ServerBuilder builder;
  rpc::ConfigureServerBuilder(builder, options);
  std::vector<std::string> capabilities;
  std::vector<std::string> registered;
  for (const rpc::PluginService& service : plugins.services) {
    if (service.service == nullptr) continue;
    builder.RegisterService(service.service);
    registered.push_back(service.full_name);
    capabilities.push_back(capabilityName(service));
  }
  for (const rpc::PluginService& extra : plugins.extra_plugins) {
    if (extra.service == nullptr) {
      log::Default().Warn("Skipping extra plugin that does not implement GRPCPlugin",
                          {{"plugin", extra.name}});
      continue;
    }
    if (std::find(registered.begin(), registered.end(), extra.full_name) != registered.end())
      return Unexpected(
          NewError(fmt::format("register extra plugin {}: service {} is registered twice",
                               Quote(extra.name), extra.full_name)));
    builder.RegisterService(extra.service);
    registered.push_back(extra.full_name);
    capabilities.push_back(extra.name);
  }
  log::Default().Debug("Standalone plugin server", {{"capabilities", capabilities}});

  builder.AddListeningPort(listenTarget(address), grpc::InsecureServerCredentials());
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server)
    return Unexpected(NewError(fmt::format("listen tcp {}: {}", address, listenFailure(address))));
  if (!signals.installed()) {
    server->Shutdown(std::chrono::system_clock::now());
    return Unexpected(errnoError("catch signals"));
  }

  signals.wait();

  // Cut running calls off at once; give them a moment to notice before abandoning them.
  grpc::Server* s = server.get();
  auto stopped =
      std::async(std::launch::async, [s] { s->Shutdown(std::chrono::system_clock::now()); });
  if (stopped.wait_for(kStopGrace) != std::future_status::ready) {
    // Stuck calls still use the server and the services: clean up, then end without destructors.
    cleanup.reset();
    log::Default().Debug("Plugin server exited");
    std::fflush(nullptr);
    std::_Exit(0);
  }
  stopped.get();
  server->Wait();
  log::Default().Debug("Plugin server exited");
  return Ok();
}

}  // namespace cv::app
