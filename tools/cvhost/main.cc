// cvhost: starts a plugin executable as the host does and runs one command against it.
//   cvhost [--plugin PATH] [--mtls] [--multiplex] [--env K=V]... [--show-logs] <command> [args...]
#include <chrono>
#include <climits>
#include <cstring>
#include <iostream>
#include <string>
#include <unistd.h>
#include <vector>

#include <absl/synchronization/mutex.h>

#include "commands.h"
#include "rpc/handshake.h"

namespace cvhost {

namespace {
// A function-local static, so registration from other files' static initialisers is safe.
std::vector<Command>& registry() {
  static std::vector<Command> commands;
  return commands;
}
}  // namespace

void RegisterCommand(Command command) {
  registry().push_back(std::move(command));
}
const std::vector<Command>& Commands() {
  return registry();
}

namespace {

std::string defaultPlugin(const char* argv0) {
  if (const char* p = std::getenv("CVHOST_PLUGIN"); p != nullptr && *p != '\0') return p;
  char self[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  std::string dir = n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string(argv0);
  dir = dir.substr(0, dir.rfind('/') + 1);
  // The build tree keeps tools/cvhost/cvhost and src/graphite-plugin side by side.
  return dir + "../../src/graphite-plugin";
}

// On standard output with status 0 when asked for, on standard error with status 2 after a mistake.
int usage(bool asked) {
  std::ostream& os = asked ? std::cout : std::cerr;
  os << "usage: cvhost [--plugin PATH] [--mtls] [--multiplex] [--env K=V]... [--show-logs] "
        "<command> [args...]\n"
        "  PATH defaults to $CVHOST_PLUGIN, else the graphite-plugin of this build tree\n"
        "  --show-logs prints the plugin's log lines (its standard error) on standard error at the "
        "end\n"
        "  cvhost COMMAND --help shows one command\n\ncommands:\n";
  for (const Command& c : Commands())
    os << "  " << c.name << (c.usage.empty() ? "" : " " + c.usage) << "\n      " << c.summary
       << "\n";
  return asked ? 0 : 2;
}

int commandUsage(const Command& c) {
  std::cout << "usage: cvhost [options] " << c.name << (c.usage.empty() ? "" : " " + c.usage)
            << "\n  " << c.summary << "\n";
  return 0;
}

// A password given on the command line is readable by every user of the machine through the
// process list: as curl does, it is blanked in the arguments once read.
void hidePasswords(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--basic-auth") != 0) continue;
    if (char* colon = std::strchr(argv[i + 1], ':'))
      std::memset(colon + 1, '*', std::strlen(colon + 1));
  }
}

}  // namespace
}  // namespace cvhost

int main(int argc, char** argv) {
  using namespace cvhost;
  // As in the plugin's server: Debian's Abseil tracks lock order in every gRPC lock, which a host
  // does not pay for; the benchmarks would charge it to the plugin.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  LaunchOptions options;
  options.executable = defaultPlugin(argv[0]);
  options.env[std::string(cv::rpc::kMagicCookieKey)] = std::string(cv::rpc::kMagicCookieValue);
  options.env["PLUGIN_PROTOCOL_VERSIONS"] = "2";
  bool show_logs = false;
  int i = 1;
  for (; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--plugin" && i + 1 < argc) {
      options.executable = argv[++i];
    } else if (arg == "--mtls") {
      options.mtls = true;
    } else if (arg == "--multiplex") {
      options.multiplex = true;
    } else if (arg == "--env" && i + 1 < argc) {
      std::string kv = argv[++i];
      auto eq = kv.find('=');
      if (eq == std::string::npos) return usage(false);
      options.env[kv.substr(0, eq)] = kv.substr(eq + 1);
    } else if (arg == "--show-logs") {
      show_logs = true;
    } else if (arg == "-h" || arg == "--help") {
      return usage(true);
    } else {
      break;
    }
  }
  if (i >= argc) return usage(false);
  const Command* command = nullptr;
  for (const Command& c : Commands())
    if (c.name == argv[i]) command = &c;
  if (command == nullptr) {
    std::cerr << "unknown command " << argv[i] << "\n";
    return usage(false);
  }
  std::vector<std::string> args(argv + i + 1, argv + argc);
  hidePasswords(argc, argv);
  for (const std::string& a : args)
    if (a == "-h" || a == "--help") return commandUsage(*command);

  auto process = PluginProcess::Start(options);
  if (!process) {
    std::cerr << "cvhost: " << process.error().Text() << "\n";
    return 1;
  }
  auto handshake = (*process)->ReadHandshake();
  if (!handshake) {
    std::cerr << "cvhost: " << handshake.error().Text() << "\n";
    return 1;
  }
  auto channel = (*process)->Connect(*handshake);
  if (!channel) {
    std::cerr << "cvhost: " << channel.error().Text() << "\n";
    return 1;
  }
  Session session{.process = **process, .handshake = *handshake, .channel = *channel};
  int status = command->run(session, args);
  // A locator (a TCP handshake) only points at a standalone server, which has no controller
  // service; the locator itself is ended by the process's destructor.
  if (!session.plugin_stopped && handshake->network != "tcp") {
    const Command* stop = nullptr;
    for (const Command& c : Commands())
      if (c.name == "shutdown") stop = &c;
    std::streambuf* saved =
        std::cout.rdbuf(nullptr);  // the stop's report is not this command's output
    if (stop != nullptr) stop->run(session, {});
    std::cout.rdbuf(saved);
  }
  if (show_logs) {
    // Whatever the plugin still writes while it ends; a locator (never stopped here) is not
    // awaited.
    const std::string logs =
        session.plugin_stopped ? session.process.StderrOnceContains("\x01", std::chrono::seconds(2))
                               : session.process.Stderr();
    std::cerr << logs << (logs.empty() || logs.back() == '\n' ? "" : "\n") << std::flush;
  }
  return status;
}
