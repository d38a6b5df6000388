// Our whole exposition, every definition and the process figures included, read by Prometheus's
// own checker: it must parse and pass its lint without a finding.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sys/wait.h>

#include "metrics/all_definitions.h"
#include "metrics/process_collector.h"

namespace cv::metrics {
namespace {

namespace fs = std::filesystem;

bool havePromtool() {
  return std::system("command -v promtool >/dev/null 2>&1") == 0;
}

// Exit status and combined output of `promtool check metrics < file`.
std::pair<int, std::string> promtoolCheck(const std::string& text) {
  const fs::path in = fs::temp_directory_path() / ("metrics-promtool-" + std::to_string(getpid()));
  std::ofstream(in, std::ios::binary) << text;
  const std::string cmd = "promtool check metrics < '" + in.string() + "' 2>&1";
  FILE* pipe = popen(cmd.c_str(), "r");
  std::string output;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) output.append(buf, n);
  const int status = pclose(pipe);
  fs::remove(in);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

TEST(Promtool, AcceptsTheWholeExposition) {
  if (!havePromtool()) GTEST_SKIP() << "promtool is not installed";
  AllDefinitions all;
  all.registry.Register(NewProcessCollector());
  // Awkward label values and numbers that readers are strict about.
  all.requests->WithLabelValues({"callResource", "cancelled", "a\\b\"c\nd\te"}).Add(1e21);
  all.ds.duration->WithLabelValues({"graphite", "500", "POST", "true", "x"}).Observe(1e-7);
  all.grpc.Begin("/grpc.health.v1.Health/Watch", GrpcCallKind::ServerStream)
      .End(grpc::StatusCode::CANCELLED);
  auto text = all.registry.WriteText();
  ASSERT_TRUE(text.has_value()) << text.error().Text();

  const auto [status, output] = promtoolCheck(*text);
  EXPECT_EQ(status, 0) << output << "\n--- input ---\n" << *text;
  EXPECT_EQ(output, "");

  // The checker is live: a broken escape is refused.
  EXPECT_EQ(promtoolCheck("# TYPE x gauge\nx{a=\"\\t\"} 1\n").first, 1);
}

}  // namespace
}  // namespace cv::metrics
