#include "app/parent_watch.h"

#include <cerrno>
#include <chrono>
#include <poll.h>
#include <thread>
#include <unistd.h>

#include <sys/syscall.h>

namespace cv::app {
namespace {

// Only where a process descriptor cannot be had (an old kernel, a filter that forbids the call).
constexpr auto kPollInterval = std::chrono::milliseconds(500);

}  // namespace

bool WatchParent(std::function<void()> on_gone) {
  const pid_t parent = ::getppid();
  if (parent <= 0) return false;
  // A process descriptor, not PR_SET_PDEATHSIG: that signal follows the thread that forked us,
  // and a host's thread may end long before the host does.
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, parent, 0));
  // The parent may have ended before the descriptor was opened, and its number gone to another
  // process; then this process has been handed to a new parent already.
  if (::getppid() != parent) {
    if (fd >= 0) ::close(fd);
    std::thread(std::move(on_gone)).detach();
    return true;
  }
  std::thread([fd, parent, on_gone = std::move(on_gone)] {
    if (fd >= 0) {
      pollfd ready{.fd = fd, .events = POLLIN, .revents = 0};
      while (::poll(&ready, 1, -1) < 0 && errno == EINTR) {
      }
      ::close(fd);
    } else {
      while (::getppid() == parent) std::this_thread::sleep_for(kPollInterval);
    }
    on_gone();
  }).detach();
  return true;
}

}  // namespace cv::app
