// The settings of the standalone server and the locator, read from a plugin tree on disk, and the
// stopping of other running copies.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <signal.h>
#include <spawn.h>
#include <thread>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "app/locator.h"
#include "app/standalone.h"
#include "support/matchers.h"

extern char** environ;

namespace cv::app {
namespace {

namespace fs = std::filesystem;
using test::FailsWith;
using test::Succeeds;
using ::testing::HasSubstr;
using ::testing::Not;

struct TempDir {
  TempDir() {
    // mkdtemp replaces the six X in place, so the template has to be a writable array and not a
    // pointer to a literal.
    char dir[] = "/tmp/cv-apptestXXXXXX";
    EXPECT_NE(::mkdtemp(dir), nullptr);
    path = dir;
  }
  ~TempDir() { fs::remove_all(path); }
  void write(const std::string& rel, const std::string& content) const {
    fs::create_directories((path / rel).parent_path());
    std::ofstream(path / rel) << content;
  }
  std::string str(const std::string& rel = "") const { return (path / rel).string(); }
  fs::path path;
};

// The address variable is read by both settings; each test sets or clears it for its own cases.
struct AddressVariable {
  explicit AddressVariable(const char* value) {
    if (value)
      ::setenv("CV_PLUGIN_GRPC_ADDRESS_GRAPHITE", value, 1);
    else
      ::unsetenv("CV_PLUGIN_GRPC_ADDRESS_GRAPHITE");
  }
  ~AddressVariable() { ::unsetenv("CV_PLUGIN_GRPC_ADDRESS_GRAPHITE"); }
};

TEST(StandaloneSettings, AddressVariableName) {
  EXPECT_EQ(StandaloneAddressVariable("graphite"), "CV_PLUGIN_GRPC_ADDRESS_GRAPHITE");
  EXPECT_EQ(StandaloneAddressVariable("my-plugin-app"), "CV_PLUGIN_GRPC_ADDRESS_MY_PLUGIN_APP");
}

TEST(StandaloneSettings, FindsThePluginDirectory) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    std::string start;  // working directory, relative to the tree
    std::string want;   // plugin directory, relative; empty: not found
  };
  const std::string ours = R"({"id":"graphite","executable":"gpx"})";
  const Case cases[] = {
      {"pkg steps up to a dist sibling",
       {{"dist/plugin.json", ours}, {"pkg/x.go", ""}},
       "pkg",
       "dist"},
      {"dist preferred over the tree",
       {{"plugin.json", ours}, {"dist/plugin.json", ours}},
       "",
       "dist"},
      {"first match in lexical order",
       {{"b/plugin.json", ours}, {"a/c/plugin.json", ours}},
       "",
       "a/c"},
      {"other ids and broken files passed over",
       {{"a/plugin.json", R"({"id":"other"})"},
        {"b/plugin.json", "{not json"},
        {"c/plugin.json", R"({"id":""})"},
        {"d/plugin.json", ours}},
       "",
       "d"},
      {"a directory named plugin.json is no file", {{"plugin.json/x", ""}}, "", ""},
      {"no plugin.json", {{"README", ""}}, "", ""},
  };
  AddressVariable unset(nullptr);
  for (const Case& c : cases) {
    TempDir tree;
    for (const auto& [rel, content] : c.files) tree.write(rel, content);
    fs::create_directories(tree.path / c.start);
    auto settings = StandaloneSettingsFor("graphite", tree.str(c.start));
    if (c.want.empty()) {
      EXPECT_THAT(settings, FailsWith("plugin directory not found for plugin ID: graphite"))
          << c.name;
      continue;
    }
    ASSERT_THAT(settings, Succeeds()) << c.name;
    EXPECT_EQ(fs::path(settings->plugin_dir), tree.path / c.want) << c.name;
    EXPECT_THAT(settings->address, ::testing::StartsWith("127.0.0.1:")) << c.name;
  }
}

TEST(StandaloneSettings, TheVariableGivesTheAddressEvenWhenEmpty) {
  TempDir tree;
  tree.write("plugin.json", R"({"id":"graphite"})");
  for (const char* value : {":7777", ""}) {
    AddressVariable set(value);
    auto settings = StandaloneSettingsFor("graphite", tree.str());
    ASSERT_THAT(settings, Succeeds());
    EXPECT_EQ(settings->address, value);
  }
}

TEST(StandaloneFiles, AreOwnerOnlyAndCleanUpIsIdempotent) {
  TempDir dir;
  // An existing, world-readable file is narrowed as it is rewritten.
  dir.write("standalone.txt", "old");
  ::chmod(dir.str("standalone.txt").c_str(), 0644);
  ASSERT_THAT(CreateStandaloneAddressFile(":5000", dir.str()), Succeeds());
  ASSERT_THAT(CreateStandalonePIDFile(4242, dir.str()), Succeeds());
  for (const char* name : {"standalone.txt", "pid.txt"}) {
    struct stat st {};
    ASSERT_EQ(::stat(dir.str(name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
  std::ifstream address(dir.path / "standalone.txt"), pid(dir.path / "pid.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(address), {}), ":5000");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(pid), {}), "4242");
  for (int round = 0; round < 2; ++round) {
    EXPECT_THAT(CleanupStandaloneAddressFile(dir.str()), Succeeds());
    EXPECT_THAT(CleanupStandalonePIDFile(dir.str()), Succeeds());
  }
  EXPECT_FALSE(fs::exists(dir.path / "standalone.txt"));
  EXPECT_THAT(CreateStandaloneAddressFile(":1", dir.str("missing/dir")),
              FailsWith(HasSubstr("missing/dir")));
}

TEST(StandaloneFiles, ExecutableNameFromPluginJson) {
  struct Case {
    const char* name;
    std::string root, nested;  // contents; empty: no file
    std::string want, error;
  };
  const Case cases[] = {
      {"root", R"({"executable":"gpx_graphite"})", "", "gpx_graphite", ""},
      {"nested below datasource", R"({"id":"graphite"})", R"({"executable":"../gpx_nested"})",
       "gpx_nested", ""},
      {"nested without ../", "", R"({"executable":"gpx"})", "",
       "datasource should reference executable in root folder"},
      {"neither", R"({"executable":""})", R"({"id":"x"})", "",
       "plugin.json is missing: executable"},
      {"not a text", R"({"executable":5})", "", "", "plugin.json is missing: executable"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    if (!c.root.empty()) dir.write("plugin.json", c.root);
    if (!c.nested.empty()) dir.write("datasource/plugin.json", c.nested);
    auto exe = ExecutableFromPluginJson(dir.str());
    if (c.error.empty())
      EXPECT_THAT(exe, Succeeds(c.want)) << c.name;
    else
      EXPECT_THAT(exe, FailsWith(c.error)) << c.name;
  }
}

// One directory is carried through the steps, which add or rewrite files in turn, so their order
// matters.
TEST(LocatorSettings, ReadsTheFilesBesideTheExecutable) {
  AddressVariable unset(nullptr);
  TempDir dir;
  auto settings = LocatorSettingsFor("graphite", dir.str());
  ASSERT_THAT(settings, Succeeds());
  EXPECT_FALSE(settings->has_value()) << "no standalone.txt: off, silently";

  dir.write("standalone.txt", "  \n");
  settings = LocatorSettingsFor("graphite", dir.str());
  ASSERT_THAT(settings, Succeeds());
  EXPECT_FALSE(settings->has_value()) << "empty standalone.txt: off, silently";

  dir.write("standalone.txt", " 127.0.0.1:5000\n");
  settings = LocatorSettingsFor("graphite", dir.str());
  ASSERT_THAT(settings, Succeeds());
  ASSERT_TRUE(settings->has_value());
  EXPECT_EQ((*settings)->address, "127.0.0.1:5000");
  EXPECT_EQ((*settings)->pid, 0) << "no pid.txt";

  // The test's own pid names a process that is surely running; the trailing line break must not
  // upset the parsing.
  dir.write("pid.txt", std::to_string(::getpid()) + "\n");
  settings = LocatorSettingsFor("graphite", dir.str());
  ASSERT_THAT(settings, Succeeds());
  EXPECT_EQ((*settings)->pid, ::getpid());

  // The child ends at once and is reaped below. Without the wait it would remain as a zombie, and
  // its pid would still count as existing.
  pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ::waitpid(dead, nullptr, 0);
  // To kill, 0 means the caller's process group rather than a process, so it must count as not
  // running. 12ab must fail as a whole, not be read as 12.
  const std::pair<std::string, std::string> bad_pids[] = {
      {std::to_string(dead), "standalone server is not running"},
      {"0", "standalone server is not running"},
      {"12ab", "could not parse pid: strconv.Atoi: parsing \"12ab\": invalid syntax"},
  };
  for (const auto& [content, error] : bad_pids) {
    dir.write("pid.txt", content);
    EXPECT_THAT(LocatorSettingsFor("graphite", dir.str()), FailsWith(error)) << content;
  }
}

TEST(LocatorSettings, TheVariableWinsAndMayNotBeEmpty) {
  TempDir dir;
  dir.write("standalone.txt", "127.0.0.1:1");
  {
    AddressVariable set("localhost:6000");
    auto settings = LocatorSettingsFor("graphite", dir.str());
    ASSERT_THAT(settings, Succeeds());
    ASSERT_TRUE(settings->has_value());
    EXPECT_EQ((*settings)->address, "localhost:6000");
  }
  // standalone.txt still holds an address, so the failure shows that an empty variable is not
  // replaced by the file.
  AddressVariable empty("");
  EXPECT_THAT(LocatorSettingsFor("graphite", dir.str()), FailsWith("address is empty"));
}

// Starts file to sleep for 30 seconds under a command line that begins with argv0. The two are
// separate so that a process can show a name other than the file it runs. The caller has to reap
// the child, here through killedBefore.
pid_t spawn(const std::string& file, const std::string& argv0) {
  char* argv[] = {const_cast<char*>(argv0.c_str()), const_cast<char*>("30"), nullptr};
  pid_t pid = -1;
  EXPECT_EQ(::posix_spawn(&pid, file.c_str(), nullptr, nullptr, argv, environ), 0) << file;
  return pid;
}

// Ends `pid` and tells whether something else had killed it before.
bool killedBefore(pid_t pid) {
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A process killed earlier is a zombie until the wait, so the SIGTERM above does not alter its
  // status and SIGKILL is still reported. One that was spared ends by SIGTERM and gives false.
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

// The plugin directory's executable, run by our user, is killed. Spared: a process whose command
// line merely names it, a file of the same name in another directory, the same file run by another
// user (when this test may start one), and this process.
TEST(FindAndKillCurrentPlugin, KillsOnlyOurUsersCopiesOfThePluginsFile) {
  TempDir dir, elsewhere;
  const std::string name = "cv_kill_target_" + std::to_string(::getpid());
  fs::copy_file("/bin/sleep", dir.path / name);
  fs::copy_file("/bin/sleep", elsewhere.path / name);
  dir.write("plugin.json", R"({"executable":")" + name + R"("})");
  const std::string exe = dir.str(name);

  const pid_t copy = spawn(exe, exe);
  const pid_t named_only = spawn("/bin/sleep", exe);
  const pid_t other_checkout = spawn(elsewhere.str(name), elsewhere.str(name));
  pid_t other_user = -1;
  if (::geteuid() == 0) {
    fs::permissions(dir.path,
                    fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    other_user = ::fork();
    if (other_user == 0) {
      if (::setresgid(65534, 65534, 65534) == 0 && ::setresuid(65534, 65534, 65534) == 0)
        ::execl(exe.c_str(), exe.c_str(), "30", static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  if (other_user > 0) {
    ASSERT_EQ(fs::read_symlink("/proc/" + std::to_string(other_user) + "/exe"), exe)
        << "the other user's copy did not start";
  }

  testing::internal::CaptureStderr();
  FindAndKillCurrentPlugin(dir.str());
  const std::string logged = testing::internal::GetCapturedStderr();

  EXPECT_TRUE(killedBefore(copy));
  EXPECT_THAT(logged, HasSubstr("Killing process: " + std::to_string(copy)));
  for (pid_t spared : {named_only, other_checkout, other_user}) {
    if (spared <= 0) continue;
    EXPECT_FALSE(killedBefore(spared)) << spared;
    EXPECT_THAT(logged, Not(HasSubstr("Killing process: " + std::to_string(spared))));
  }
}

}  // namespace
}  // namespace cv::app
