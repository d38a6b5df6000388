/*
 * Decides whether this process should only point the host at a standalone server, and if so does
 * it. ClientModeEnabled finds the executable's directory, LocatorSettingsFor takes the address
 * from the environment or a file there and checks the optional pid, and RunDummyPluginLocator
 * announces the address. A missing address file just means the mode is off, while an unreadable
 * file or a bad pid is an error, which ClientModeEnabled logs before it returns nullopt.
 */
#include "app/locator.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <signal.h>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>

#include "app/plain_log.h"
#include "app/standalone.h"
#include "core/strings.h"

namespace cv::app {
namespace {

// The file's content, white space trimmed; nullopt when the file does not exist.
Result<std::optional<std::string>> readTrimmed(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return Unexpected(NewError(fmt::format("open {}: {}", path, std::strerror(errno))));
  }
  std::string content;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Built before close, which may overwrite errno.
      Error err = NewError(fmt::format("read {}: {}", path, std::strerror(errno)));
      ::close(fd);
      return Unexpected(err);
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::string(TrimSpace(content)));
}

// Signal 0 delivers nothing and only tests for the process; EPERM means it exists but may not be
// signalled by us. Zero and negative ids are refused first, as kill would take them for process
// groups.
bool processExists(pid_t pid) {
  return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM);
}

}  // namespace

Result<std::string> ExecutableDir() {
  char path[PATH_MAX];
  // readlink adds no terminating NUL, so the string is built from the returned length.
  ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return Unexpected(NewError("cannot find executable path"));
  std::string exe(path, static_cast<size_t>(n));
  const size_t slash = exe.rfind('/');
  return slash == 0 ? std::string("/") : exe.substr(0, slash);
}

Result<std::optional<LocatorSettings>> LocatorSettingsFor(std::string_view plugin_id,
                                                          const std::string& exe_dir) {
  LocatorSettings settings;
  // The environment wins; the file is read only when the variable gives no address.
  if (auto address = StandaloneAddressFromEnv(plugin_id)) {
    settings.address = *address;
  } else {
    auto content = readTrimmed(exe_dir + "/" + std::string(kStandaloneAddressFile));
    if (!content) return Unexpected(Wrap("read standalone file: ", content.error()));
    if (!*content || (*content)->empty()) return std::optional<LocatorSettings>();  // not found
    settings.address = **content;
  }
  if (settings.address.empty()) return Unexpected(NewError("address is empty"));

  auto pid_text = readTrimmed(exe_dir + "/" + std::string(kStandalonePidFile));
  if (!pid_text) return Unexpected(Wrap("read pid file: ", pid_text.error()));
  if (*pid_text && !(*pid_text)->empty()) {
    const std::string& text = **pid_text;
    // strtoll reports overflow through errno, so it is cleared first. The range test guards the
    // later cast: 4294967297 fits a long long but would become 1 in a 32-bit pid_t.
    errno = 0;
    char* end = nullptr;
    const long long pid = std::strtoll(text.c_str(), &end, 10);
    if (end == text.c_str() || *end != '\0' || errno == ERANGE || pid < INT_MIN || pid > INT_MAX)
      return Unexpected(
          Wrap("could not parse pid: ",
               NewError(fmt::format("strconv.Atoi: parsing {}: invalid syntax", Quote(text)))));
    // A pid file left by a dead server gives an error here instead of a handshake to its address.
    if (!processExists(static_cast<pid_t>(pid)))
      return Unexpected(NewError("standalone server is not running"));
    settings.pid = static_cast<pid_t>(pid);
  }
  return std::optional<LocatorSettings>(settings);
}

std::optional<LocatorSettings> ClientModeEnabled(std::string_view plugin_id) {
  auto dir = ExecutableDir();
  if (!dir) {
    PlainLog(fmt::format("Error: {}", dir.error().Text()));
    return std::nullopt;
  }
  auto settings = LocatorSettingsFor(plugin_id, *dir);
  if (!settings) {
    PlainLog(fmt::format("Error: {}", settings.error().Text()));
    return std::nullopt;
  }
  return *settings;
}

void RunDummyPluginLocator(const std::string& address, std::FILE* out,
                           std::chrono::seconds interval) {
  std::fputs(fmt::format("1|2|tcp|{}|grpc\n", address).c_str(), out);
  // Without the flush a piped stdout could hold the handshake in its buffer while the host waits
  // for it.
  std::fflush(out);
  for (;;) {
    std::this_thread::sleep_for(interval);
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
    std::fputs(fmt::format("[{}] using address: {}\n", stamp, address).c_str(), out);
    std::fflush(out);
  }
}

}  // namespace cv::app
