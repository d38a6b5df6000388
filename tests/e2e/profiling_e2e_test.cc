// The profile server of the real executable, switched on by the environment as operators do.
#include <chrono>
#include <string>
#include <thread>
#include <unistd.h>

#include <curl/curl.h>
#include <gmock/gmock.h>
#include <grpcpp/client_context.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "plugin/grpc_controller.grpc.pb.h"
#include "plugin_process.h"

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Port 0 in the zeroed address makes the kernel pick an unused port, which getsockname reads back.
// The socket is closed before returning so that the plugin can bind the same number.
int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// libcurl may deliver a body in several chunks, so this appends. Returning a count other than size
// * n would make libcurl abort the transfer.
size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// Status and body of a GET; status 0 when nothing answered.
std::pair<long, std::string> get(const std::string& url) {
  std::string body;
  long status = 0;
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
  // The status is read after a completed transfer, so a refused connection leaves the 0 that the
  // polling loop below takes as not up yet. An HTTP error such as 404 still counts as CURLE_OK and
  // comes back with its own code.
  if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  return {status, body};
}

// Verifies that the plugin started with profiling on serves its profiles on loopback while it
// serves the host, and that the delta heap profile arrives gzip-compressed.
TEST(ProfilingE2E, PluginServesProfilesWhenSwitchedOn) {
  const int port = freePort();
  cvhost::LaunchOptions o;
  o.executable = CV_PLUGIN_EXE;
  o.env["corvane_plugin_type"] = "datasource";
  o.env["PLUGIN_PROTOCOL_VERSIONS"] = "2";
  o.env["PLUGIN_MULTIPLEX_GRPC"] = std::nullopt;
  o.env["PLUGIN_CLIENT_CERT"] = std::nullopt;
  o.env["CV_PLUGIN_PROFILING_ENABLED"] = "true";
  o.env["CV_PLUGIN_PROFILING_PORT"] = std::to_string(port);
  o.env["CV_PLUGIN_PROFILING_BIND_ADDRESS"] = std::nullopt;
  auto plugin = cvhost::PluginProcess::Start(o);
  ASSERT_TRUE(plugin.has_value()) << plugin.error().Text();
  auto handshake = (*plugin)->ReadHandshake();
  ASSERT_TRUE(handshake.has_value()) << handshake.error().Text() << (*plugin)->Stderr();

  const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/debug/pprof/";
  std::pair<long, std::string> index;
  // The handshake does not say whether the profile server is listening yet, hence the polling:
  // with connections refused at once, 100 tries 50 ms apart give it about 5 seconds.
  for (int i = 0; i < 100 && index.first != 200; ++i) {
    index = get(base);
    if (index.first != 200) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(index.first, 200) << (*plugin)->Stderr();
  EXPECT_THAT(index.second, HasSubstr("heap"));
  const std::string enabled = R"("@message":"Profiling enabled")";
  EXPECT_THAT((*plugin)->StderrOnceContains(enabled), HasSubstr(enabled));

  const auto cmdline = get(base + "cmdline");
  EXPECT_EQ(cmdline.first, 200);
  EXPECT_THAT(cmdline.second, HasSubstr("graphite-plugin"));

  const auto heap = get(base + "delta_heap");
  ASSERT_EQ(heap.first, 200);
  // Fatal, because the two index reads below need a body of at least two bytes.
  ASSERT_GE(heap.second.size(), 2u);
  EXPECT_EQ(static_cast<unsigned char>(heap.second[0]), 0x1f) << "gzip magic";
  // Where char is signed, the byte 0x8b reads as -117 and would not equal 139; the cast prevents
  // that.
  EXPECT_EQ(static_cast<unsigned char>(heap.second[1]), 0x8b) << "gzip magic";

  auto channel = (*plugin)->Connect(*handshake);
  ASSERT_TRUE(channel.has_value());
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
  plugin::Empty req, resp;
  // The call's status is dropped, since the server may stop before its answer gets out. The exit
  // status below is the check.
  plugin::GRPCController::NewStub(*channel)->Shutdown(&ctx, req, &resp);
  EXPECT_EQ((*plugin)->Wait(std::chrono::seconds(10)), 0);
}

}  // namespace
