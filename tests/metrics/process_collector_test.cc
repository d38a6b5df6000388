// The process collector on fixture files (exact parsing, including the awkward command names the
// kernel allows) and on this very process (the figures are plausible).
#include "metrics/process_collector.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "metrics/registry.h"
#include "support/matchers.h"

namespace cv::metrics {
namespace {

namespace fs = std::filesystem;
using test::Succeeds;
using ::testing::HasSubstr;
using ::testing::Not;

// Flattens the registry to one number per family and drops the labels, which works because each
// process figure has exactly one sample. If gathering fails the map is empty, and the callers'
// comparisons fail as well.
std::map<std::string, double> valuesOf(const Registry& registry) {
  std::map<std::string, double> out;
  auto families = registry.Gather();
  EXPECT_THAT(families, Succeeds());
  if (!families) return out;
  for (const MetricFamily& f : *families) {
    EXPECT_EQ(f.samples.size(), 1u) << f.name;
    out[f.name] = f.samples.at(0).value;
  }
  return out;
}

// The temporary stream is closed at the end of the statement, so the content is on file before the
// next line runs. An existing file is overwritten, which the test with the truncated stat uses.
void writeFile(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// Builds a small imitation of /proc with a single process, 42, anew for each test, so a test may
// delete or damage files without affecting the next.
class ProcFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the name keeps test binaries that run at the same time apart. Removing the
    // directory first clears what an aborted run with the same id may have left.
    root_ = fs::temp_directory_path() / ("metrics-proc-" + std::to_string(getpid()));
    fs::remove_all(root_);
    // Fields from 3 on: state, ppid ... utime(14)=250 stime(15)=150 ... starttime(22)=12345,
    // vsize(23)=1000000, rss(24)=7. The name holds ") " to trip a parser that stops at the first.
    std::string stat = "42 (we(i)rd) name) S";
    // Fields count from 1; process id, name and state are already in the string, so the loop goes
    // on at 4. Unused fields are 0, so reading a neighbouring field gives a wrong figure.
    for (int field = 4; field <= 52; ++field) {
      const char* v = field == 14   ? "250"
                      : field == 15 ? "150"
                      : field == 22 ? "12345"
                      : field == 23 ? "1000000"
                      : field == 24 ? "7"
                                    : "0";
      stat += ' ';
      stat += v;
    }
    writeFile(root_ / "42" / "stat", stat + "\n");
    // The soft and hard limits for open files differ so that the test can tell which is read;
    // 1024, the soft one, is expected.
    writeFile(root_ / "42" / "limits",
              "Limit                     Soft Limit           Hard Limit           Units     \n"
              "Max cpu time              unlimited            unlimited            seconds   \n"
              "Max open files            1024                 524288               files     \n"
              "Max address space         unlimited            unlimited            bytes     \n");
    // InOctets appears under TcpExt too, with 999, and in another column position than a fixed
    // index might assume. The right values, 5000 and 6000, are found only by matching the IpExt
    // header.
    writeFile(root_ / "42" / "net" / "netstat",
              "TcpExt: SyncookiesSent InOctets\nTcpExt: 1 999\n"
              "IpExt: InNoRoutes InOctets OutOctets\nIpExt: 0 5000 6000\n");
    // Only the number of entries matters for the open file count, so empty plain files stand in
    // for the descriptor links.
    for (const char* fd : {"0", "1", "2"}) writeFile(root_ / "42" / "fd" / fd, "");
    // The boot time lies in the stat file at the root, not in that of the process; the start time
    // needs both.
    writeFile(root_ / "stat", "cpu  1 2 3\nintr 5\nbtime 1700000000\nprocesses 9\n");
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

TEST_F(ProcFixture, ReadsTheStandardFigures) {
  Registry registry;
  registry.Register(NewProcessCollector({.ns = "", .proc_root = root_.string(), .pid = "42"}));
  // Tick rate and page size are asked from the system, as they differ between machines. At 100
  // ticks a second, 250 + 150 ticks give 4 seconds of CPU time, and the start lies 123.45 seconds
  // after boot.
  const double hz = static_cast<double>(sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
  const std::map<std::string, double> want = {
      {"process_cpu_seconds_total", 400 / hz},
      {"process_max_fds", 1024},
      {"process_network_receive_bytes_total", 5000},
      {"process_network_transmit_bytes_total", 6000},
      {"process_open_fds", 3},
      {"process_resident_memory_bytes", 7 * page},
      {"process_start_time_seconds", 1700000000 + 12345 / hz},
      {"process_virtual_memory_bytes", 1000000},
      {"process_virtual_memory_max_bytes", 18446744073709551615.0},
  };
  // Comparing whole maps also fails on a figure too many. The unlimited address space is expected
  // as 2^64 - 1.
  EXPECT_EQ(valuesOf(registry), want);
}

// What cannot be read is left out; the rest is still shown.
TEST_F(ProcFixture, LeavesOutWhatItCannotRead) {
  // Without limits both maximum figures go. The stat line that breaks off inside the name takes
  // CPU time, memory and start time with it, leaving the two network figures and the open files,
  // which come from other sources.
  fs::remove(root_ / "42" / "limits");
  fs::remove(root_ / "stat");
  writeFile(root_ / "42" / "stat", "42 (truncated");
  Registry registry;
  registry.Register(NewProcessCollector({.ns = "ns", .proc_root = root_.string(), .pid = "42"}));
  const auto values = valuesOf(registry);
  EXPECT_EQ(values,
            (std::map<std::string, double>{{"ns_process_network_receive_bytes_total", 5000},
                                           {"ns_process_network_transmit_bytes_total", 6000},
                                           {"ns_process_open_fds", 3}}));
}

TEST(ProcessCollector, ThisProcessLooksSane) {
  Registry registry;
  registry.Register(NewProcessCollector());
  const auto v = valuesOf(registry);
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The same nine figures as in the fixture test. Asserted first, because at() throws on a missing
  // name.
  ASSERT_EQ(v.size(), 9u);
  EXPECT_GE(v.at("process_cpu_seconds_total"), 0);
  EXPECT_LT(v.at("process_cpu_seconds_total"), 3600);
  EXPECT_GT(v.at("process_resident_memory_bytes"), 1 << 20);
  EXPECT_GT(v.at("process_virtual_memory_bytes"), v.at("process_resident_memory_bytes"));
  EXPECT_GE(v.at("process_open_fds"), 3);
  EXPECT_GE(v.at("process_max_fds"), v.at("process_open_fds"));
  // One second of slack allows for rounding between the clocks. The lower bound assumes that this
  // binary was started less than ten minutes ago.
  EXPECT_LE(v.at("process_start_time_seconds"), now + 1);
  EXPECT_GT(v.at("process_start_time_seconds"), now - 600);
}

// The default registry carries the process figures and no runtime figures of another language.
TEST(DefaultRegistry, HoldsTheProcessCollector) {
  auto text = DefaultRegistry().WriteText();
  ASSERT_THAT(text, Succeeds());
  EXPECT_THAT(*text, HasSubstr("# TYPE process_cpu_seconds_total counter\n"));
  EXPECT_THAT(*text, Not(HasSubstr("go_")));
}

}  // namespace
}  // namespace cv::metrics
