/*
 * Prepares the filesystem side of Unix sockets. Names and directories are made from a random
 * template under a base directory, a listening socket is bound under a narrowed umask, and a group
 * text becomes the id that the permission step can then apply. No state is kept between calls, and
 * failures come back as error values.
 */
#include "rpc/unix_socket.h"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <grp.h>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include "core/strings.h"

namespace cv::rpc {
namespace {
Error sysError(int err, std::string syscall) {
  return MakeError<SyscallError>(err, std::move(syscall));
}

// A TMPDIR that is set but empty counts as unset. Trailing slashes are dropped, so "/run/x//"
// gives "/run/x", while a lone "/" stays.
std::string baseDir(std::string_view dir) {
  std::string base(dir);
  if (base.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    base = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  }
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  return base;
}
}  // namespace

Result<std::string> NewPrivateDir(std::string_view dir) {
  std::string path = baseDir(dir) + "/plugin-grpcXXXXXX";
  if (::mkdtemp(path.data()) == nullptr)
    return Unexpected(Wrap(fmt::format("mkdir {}: ", path), sysError(errno, "mkdtemp")));
  return path;
}

Result<int> ListenUnix(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The terminating NUL must fit too, hence >=: with Linux's 108-byte sun_path the longest
  // accepted path has 107 bytes.
  if (path.size() >= sizeof addr.sun_path)
    return Unexpected(NewError(fmt::format("listen unix {}: path too long", path)));
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Unexpected(Wrap("socket: ", sysError(errno, "socket")));
  // bind creates the socket file with 0777 & ~0177 = 0600. A chmod afterwards would leave a moment
  // with wider bits. The umask belongs to the whole process, so it is put back right after bind.
  const mode_t old_umask = ::umask(0177);
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  const int err = errno;
  ::umask(old_umask);
  if (!bound || ::listen(fd, 16) != 0) {
    Error cause = sysError(bound ? errno : err, bound ? "listen" : "bind");
    ::close(fd);
    return Unexpected(Wrap(fmt::format("listen unix {}: ", path), cause));
  }
  return fd;
}

Result<std::string> NewSocketPath(std::string_view dir) {
  std::string path = baseDir(dir) + "/pluginXXXXXX";
  int fd = ::mkstemp(path.data());
  if (fd < 0) return Unexpected(Wrap(fmt::format("open {}: ", path), sysError(errno, "mkstemp")));
  ::close(fd);
  // bind fails on a path that exists, so the placeholder has to go before the name is used.
  if (::unlink(path.c_str()) != 0)
    return Unexpected(Wrap(fmt::format("remove {}: ", path), sysError(errno, "unlink")));
  return path;
}

Result<gid_t> ResolveGroup(std::string_view group) {
  unsigned long id = 0;
  auto [ptr, ec] = std::from_chars(group.data(), group.data() + group.size(), id);
  // The whole text must be digits: "1001" is an id, while "12ab", "-5" and an empty text go on to
  // the name lookup.
  if (!group.empty() && ec == std::errc() && ptr == group.data() + group.size())
    return static_cast<gid_t>(id);

  std::string name(group);
  std::vector<char> buf(16384);
  struct group entry {};
  struct group* found = nullptr;
  int err = 0;
  // ERANGE means the entry did not fit. The buffer doubles from 16 KiB up to 1 MiB, where the loop
  // gives up.
  while ((err = ::getgrnam_r(name.c_str(), &entry, buf.data(), buf.size(), &found)) == ERANGE &&
         buf.size() < (1u << 20))
    buf.resize(buf.size() * 2);
  // getgrnam_r reports an unknown name as a null result with error 0, so the two causes are told
  // apart here.
  if (found == nullptr) {
    Error cause = err != 0 ? sysError(err, "getgrnam_r") : NewError("group: unknown group " + name);
    return Unexpected(WrapWithText(
        fmt::format("failed to find gid from {}: {}", Quote(group), cause.Text()), {cause}));
  }
  return found->gr_gid;
}

Status SecureSocketFile(const std::string& path, std::optional<gid_t> group) {
  // The group changes before the bits do; the other order would briefly open the file to its
  // previous group. A uid of -1 leaves the owner as it is.
  if (group) {
    int rc;
    do {
      rc = ::chown(path.c_str(), static_cast<uid_t>(-1), *group);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return Unexpected(Wrap(fmt::format("chown {}: ", path), sysError(errno, "chown")));
  }
  if (::chmod(path.c_str(), group ? 0660 : 0600) != 0)
    return Unexpected(Wrap(fmt::format("chmod {}: ", path), sysError(errno, "chmod")));
  return Ok();
}

}  // namespace cv::rpc
