/*
 * Exercises the socket file helpers against the real file system and group database. Path and
 * permission tests work in a temporary directory made for each test, while group lookup needs
 * none. Failures are matched by the start of their message where the rest depends on the system.
 */
#include "rpc/unix_socket.h"

#include <set>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include "support/matchers.h"

namespace cv::rpc {
namespace {

using test::FailsWith;
using test::Succeeds;
using ::testing::StartsWith;

class SocketDir : public ::testing::Test {
 protected:
  // mkdtemp replaces the X's in `dir_` in place, so it has to be a writable array.
  void SetUp() override { ASSERT_NE(::mkdtemp(dir_), nullptr); }
  // rmdir removes only an empty directory, so a test must unlink what it creates.
  void TearDown() override { ::rmdir(dir_); }
  char dir_[32] = "/tmp/cv-rpc-testXXXXXX";
};

TEST_F(SocketDir, NewPathsAreFreshAndUnique) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    auto path = NewSocketPath(dir_);
    ASSERT_THAT(path, Succeeds());
    EXPECT_THAT(*path, StartsWith(std::string(dir_) + "/plugin"));
    // The path must be free, because bind fails on an existing file.
    EXPECT_NE(::access(path->c_str(), F_OK), 0) << "the reserving file must be gone";
    EXPECT_TRUE(seen.insert(*path).second);
  }
  EXPECT_THAT(NewSocketPath("/nonexistent-cv-dir"),
              FailsWith(StartsWith("open /nonexistent-cv-dir/plugin")));
}

TEST_F(SocketDir, SecuringSetsBitsAndGroup) {
  std::string path = std::string(dir_) + "/s";
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  struct stat st;

  ASSERT_THAT(SecureSocketFile(path, std::nullopt), Succeeds());
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The process's own group is used, so the change needs no special rights. Naming a group also
  // widens the mode from 0600 to 0660.
  ASSERT_THAT(SecureSocketFile(path, ::getgid()), Succeeds());
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  EXPECT_EQ(st.st_gid, ::getgid());

  ::close(fd);
  ::unlink(path.c_str());
  // The file was just unlinked, which makes chmod fail.
  EXPECT_THAT(SecureSocketFile(path, std::nullopt), FailsWith(StartsWith("chmod " + path + ": ")));
}

TEST(ResolveGroup, NumbersAreIdsAndNamesAreLookedUp) {
  EXPECT_THAT(ResolveGroup("0"), Succeeds(gid_t{0}));
  EXPECT_THAT(ResolveGroup("4242"), Succeeds(gid_t{4242}));
  EXPECT_THAT(ResolveGroup("root"), Succeeds(gid_t{0}));
  EXPECT_THAT(
      ResolveGroup("no-such-group-cv"),
      FailsWith(
          "failed to find gid from \"no-such-group-cv\": group: unknown group no-such-group-cv"));
}

}  // namespace
}  // namespace cv::rpc
