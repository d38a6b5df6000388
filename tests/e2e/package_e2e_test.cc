// The installable package, run where only glibc is: a mount namespace whose root holds the files of
// the libc6 package and nothing else of this machine, the unpacked archive, /tmp, /proc, /dev/null
// and /dev/urandom. The plugin must start, print its handshake and answer a health check that
// reaches Graphite (demo-graphite, outside the root, over loopback).
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "graphite_e2e_support.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Output of a command that must succeed; a failure is reported with what it printed.
std::string mustRun(const std::string& command) {
  e2e::CommandResult r = e2e::RunCommand(command);
  EXPECT_EQ(r.status, 0) << command << "\n" << r.output;
  return r.output;
}

std::string quoted(const fs::path& p) {
  return "'" + p.string() + "'";
}

TEST(Package, RunsInARootWithOnlyGlibc) {
  if (::geteuid() != 0) GTEST_SKIP() << "a mount namespace needs root";
  e2e::TempDir out_dir, root_dir;
  const fs::path out = out_dir.path(), root = root_dir.path();

  mustRun(fmt::format("{} {} {}", quoted(CV_PACKAGE_SCRIPT), quoted(CV_BUILD_DIR), quoted(out)));
  std::vector<fs::path> archives;
  for (const auto& e : fs::directory_iterator(out))
    if (e.path().string().ends_with(".tar.gz")) archives.push_back(e.path());
  ASSERT_EQ(archives.size(), 1u);
  std::string version = mustRun(std::string(CV_PLUGIN_EXE) + " -version");
  version.erase(version.find_last_not_of('\n') + 1);
  EXPECT_EQ(archives[0].filename().string().rfind("graphite-" + version + ".linux-", 0), 0u)
      << archives[0];

  // The root: glibc's files (directories come with them: on a merged /usr some are links), then
  // the archive as an operator unpacks it.
  mustRun(
      fmt::format("cd {} && dpkg -L libc6 | while read -r f; do "
                  "if [ ! -d \"$f\" ]; then cp -a --parents \"$f\" .; fi; done",
                  quoted(root)));
  for (const char* dir : {"tmp", "proc", "dev", "plugins"}) fs::create_directories(root / dir);
  std::ofstream(root / "dev" / "null").close();
  std::ofstream(root / "dev" / "urandom").close();
  mustRun(fmt::format("tar -xzf {} -C {}", quoted(archives[0]), quoted(root / "plugins")));
  const fs::path folder = root / "plugins" / "graphite";
  for (const char* f :
       {"plugin.json", "graphite-plugin", "LICENSE", "lib/libstdc++.so.6", "lib/libgcc_s.so.1"})
    EXPECT_TRUE(fs::exists(folder / f)) << f;
  EXPECT_FALSE(fs::exists(folder / "lib" / "libc.so.6"));
  std::ifstream manifest(folder / "plugin.json");
  EXPECT_THAT(std::string(std::istreambuf_iterator<char>(manifest), {}),
              HasSubstr("\"version\": \"" + version + "\""));

  e2e::DemoGraphite graphite(CV_DEMO_GRAPHITE_EXE);
  ASSERT_FALSE(graphite.url().empty());

  cvhost::LaunchOptions o;
  o.executable = "/usr/bin/unshare";
  const std::string r = root.string();
  o.args = {"--mount",
            "--propagation",
            "private",
            "/bin/sh",
            "-ec",
            fmt::format("mount -t proc proc '{0}/proc'; mount --bind /dev/null '{0}/dev/null'; "
                        "mount --bind /dev/urandom '{0}/dev/urandom'; "
                        "exec chroot '{0}' /plugins/graphite/graphite-plugin",
                        r)};
  o.env["corvane_plugin_type"] = "datasource";
  o.env["PLUGIN_PROTOCOL_VERSIONS"] = "2";
  for (const char* unset : {"PLUGIN_UNIX_SOCKET_DIR", "PLUGIN_MULTIPLEX_GRPC", "PLUGIN_CLIENT_CERT",
                            "TMPDIR", "LD_LIBRARY_PATH", "CV_PLUGIN_GRPC_ADDRESS_GRAPHITE"})
    o.env[unset] = std::nullopt;
  auto plugin = cvhost::PluginProcess::Start(o);
  ASSERT_TRUE(plugin.has_value()) << plugin.error().Text();
  auto handshake = (*plugin)->ReadHandshake();
  ASSERT_TRUE(handshake.has_value()) << handshake.error().Text() << (*plugin)->Stderr();
  EXPECT_EQ(handshake->network, "unix");
  // The socket's name is the one inside the root.
  ASSERT_EQ(handshake->address.rfind("/tmp/plugin", 0), 0u) << handshake->address;
  cvhost::Handshake outside = *handshake;
  outside.address = r + handshake->address;
  auto channel = (*plugin)->Connect(outside);
  ASSERT_TRUE(channel.has_value()) << channel.error().Text();

  pluginv2::CheckHealthRequest req;
  *req.mutable_plugincontext() = e2e::Plugin::Context(graphite.url());
  pluginv2::CheckHealthResponse health;
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 10s);
  grpc::Status st = pluginv2::Diagnostics::NewStub(*channel)->CheckHealth(&ctx, req, &health);
  ASSERT_TRUE(st.ok()) << st.error_message() << (*plugin)->Stderr();
  EXPECT_EQ(health.status(), pluginv2::CheckHealthResponse::OK) << health.message();

  plugin::Empty in, none;
  grpc::ClientContext stop;
  stop.set_deadline(std::chrono::system_clock::now() + 10s);
  plugin::GRPCController::NewStub(*channel)->Shutdown(&stop, in, &none);
  EXPECT_EQ((*plugin)->Wait(10s), 0) << (*plugin)->Stderr();
  EXPECT_FALSE(fs::exists(outside.address));
}

}  // namespace
