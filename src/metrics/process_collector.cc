/*
 * Turns the /proc files of one process into metric families with a single unlabelled sample each.
 * Collect() reads its sources afresh on every run, and small parsers cut the text into string
 * views and those into optional numbers. An empty optional travels on to add(), which then emits
 * nothing, so one unreadable figure does not hold back the others. The collector changes none of
 * its members after construction, which lets collections run side by side without a lock.
 */
#include "metrics/process_collector.h"

#include <charconv>
#include <cstdint>
#include <dirent.h>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <string_view>
#include <unistd.h>
#include <vector>

#include "metrics/vec.h"

namespace cv::metrics {

namespace {

// Streams up to end of file instead of asking for the size first, since files in /proc report a
// size of 0. A file that opens but is empty gives an empty string, not nullopt.
std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return std::move(text).str();
}

// Splits at runs of blanks, tabs and newlines. The views point into the text behind `s`, so that
// text must stay alive as long as the result is used.
std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n')) ++i;
    const std::size_t start = i;
    while (i < s.size() && s[i] != ' ' && s[i] != '\t' && s[i] != '\n') ++i;
    // With trailing white space the first inner loop already reaches the end, and without this
    // test an empty field would be added.
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

std::optional<double> parseNumber(std::string_view s) {
  std::uint64_t v = 0;
  const auto res = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole field has to be an unsigned decimal number. An empty field, "-1", "12kB" and a value
  // above 64 bits all give nullopt.
  if (res.ec != std::errc() || res.ptr != s.data() + s.size()) return std::nullopt;
  return static_cast<double>(v);
}

// The soft limit of one row of a limits file ("Max open files  1024  4096  files"); "unlimited"
// is the largest unsigned 64-bit value, as the kernel means it.
std::optional<double> softLimit(std::string_view limits, std::string_view row) {
  for (std::size_t at = 0; at < limits.size();) {
    std::size_t end = limits.find('\n', at);
    if (end == std::string_view::npos) end = limits.size();
    std::string_view line = limits.substr(at, end - at);
    // May point one past the end of the text after the last line; the loop condition then stops
    // before `at` is used again.
    at = end + 1;
    if (!line.starts_with(row)) continue;
    const std::vector<std::string_view> rest = fields(line.substr(row.size()));
    if (rest.empty()) return std::nullopt;
    if (rest[0] == "unlimited") {
      // The conversion to double rounds this up to 2^64, about 1.8447e19.
      return static_cast<double>(std::numeric_limits<std::uint64_t>::max());
    }
    return parseNumber(rest[0]);
  }
  return std::nullopt;
}

// The fields after the command name of /proc/<pid>/stat, starting with the state (field 3). The
// name may hold spaces and parentheses, so it ends at the last ')'.
std::optional<std::vector<std::string_view>> statFields(std::string_view stat) {
  const std::size_t close = stat.rfind(')');
  // Skips the parenthesis and the blank after it: in "7 (a b) S 1" the last ')' is at 6, so the
  // fields start at 8 with "S". The length test keeps substr() from throwing on a cut-off line.
  if (close == std::string_view::npos || close + 2 > stat.size()) return std::nullopt;
  return fields(stat.substr(close + 2));
}

class ProcessCollector final : public Collector {
 public:
  explicit ProcessCollector(ProcessCollectorOpts opts)
      : opts_(std::move(opts)), dir_(opts_.proc_root + "/" + opts_.pid) {}

  // Names all figures, including those a given collection may fail to read. Gather() accepts a
  // described family that is absent but fails on one that was not described.
  std::vector<std::string> Describe() const override {
    std::vector<std::string> names;
    for (const Def& def : kDefs) names.push_back(name(def.name));
    return names;
  }

  void Collect(std::vector<MetricFamily>& out) const override {
    if (auto stat = readFile(dir_ + "/stat")) collectStat(*stat, out);
    if (auto limits = readFile(dir_ + "/limits")) {
      add(out, kMaxFds, softLimit(*limits, "Max open files"));
      add(out, kVirtualMax, softLimit(*limits, "Max address space"));
    }
    add(out, kOpenFds, openFds());
    if (auto netstat = readFile(dir_ + "/net/netstat")) collectNetstat(*netstat, out);
  }

 private:
  struct Def {
    std::string_view name;
    MetricType type;
    std::string_view help;
  };
  // Indexes kDefs, so both lists must keep the same order. A new figure needs an entry at the same
  // place in each, or values appear under the wrong name.
  enum Index {
    kCpu,
    kMaxFds,
    kNetReceive,
    kNetTransmit,
    kOpenFds,
    kResident,
    kStart,
    kVirtual,
    kVirtualMax
  };
  static constexpr Def kDefs[] = {
      {"process_cpu_seconds_total", MetricType::Counter,
       "Total user and system CPU time spent in seconds."},
      {"process_max_fds", MetricType::Gauge, "Maximum number of open file descriptors."},
      {"process_network_receive_bytes_total", MetricType::Counter,
       "Number of bytes received by the process over the network."},
      {"process_network_transmit_bytes_total", MetricType::Counter,
       "Number of bytes sent by the process over the network."},
      {"process_open_fds", MetricType::Gauge, "Number of open file descriptors."},
      {"process_resident_memory_bytes", MetricType::Gauge, "Resident memory size in bytes."},
      {"process_start_time_seconds", MetricType::Gauge,
       "Start time of the process since unix epoch in seconds."},
      {"process_virtual_memory_bytes", MetricType::Gauge, "Virtual memory size in bytes."},
      {"process_virtual_memory_max_bytes", MetricType::Gauge,
       "Maximum amount of virtual memory available in bytes."},
  };

  std::string name(std::string_view base) const { return BuildFQName(opts_.ns, "", base); }

  void add(std::vector<MetricFamily>& out, Index index, std::optional<double> value) const {
    // Leaves the family out instead of reporting 0, which would look like a real reading.
    if (!value) return;
    const Def& def = kDefs[index];
    MetricFamily family{name(def.name), std::string(def.help), def.type, {}};
    family.samples.emplace_back().value = *value;
    out.push_back(std::move(family));
  }

  void collectStat(std::string_view stat, std::vector<MetricFamily>& out) const {
    const auto f = statFields(stat);
    // Field n of the man page is f[n - 3]: utime 14, stime 15, starttime 22, vsize 23, rss 24.
    if (!f || f->size() < 22) return;
    // The highest field used, 24, sits at index 21, which is why at least 22 fields are required
    // above. A field that does not parse drops only the figures computed from it.
    const auto at = [&](int field) {
      return parseNumber((*f)[static_cast<std::size_t>(field - 3)]);
    };
    // The kernel gives CPU and start times in clock ticks. With 100 ticks per second, utime 250
    // and stime 50 make 3 seconds.
    const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    const auto utime = at(14), stime = at(15);
    if (utime && stime) add(out, kCpu, (*utime + *stime) / ticks);
    add(out, kVirtual, at(23));
    // rss is counted in pages, unlike vsize, which is already in bytes: 1000 pages of 4096 bytes
    // are 4096000.
    if (const auto rss = at(24))
      add(out, kResident, *rss * static_cast<double>(sysconf(_SC_PAGESIZE)));
    // The start time is relative to boot, so it needs the boot time in epoch seconds: boot 1000
    // and start 500 at 100 ticks per second give 1005.
    if (const auto start = at(22)) {
      if (const auto boot = bootTime()) add(out, kStart, *boot + *start / ticks);
    }
  }

  std::optional<double> bootTime() const {
    const auto stat = readFile(opts_.proc_root + "/stat");
    if (!stat) return std::nullopt;
    // The leading newline ties the match to the start of a line. The 7 added below is the length
    // of this search text.
    const std::size_t at = stat->find("\nbtime ");
    if (at == std::string::npos) return std::nullopt;
    const std::vector<std::string_view> f = fields(std::string_view(*stat).substr(at + 7));
    if (f.empty()) return std::nullopt;
    return parseNumber(f[0]);
  }

  // Counts the directory entries, one per open descriptor. When the process looks at itself, the
  // descriptor that opendir() holds during the count is included.
  std::optional<double> openFds() const {
    DIR* dir = opendir((dir_ + "/fd").c_str());
    if (dir == nullptr) return std::nullopt;
    double count = 0;
    while (const dirent* entry = readdir(dir)) {
      const std::string_view n = entry->d_name;
      if (n != "." && n != "..") ++count;
    }
    closedir(dir);
    return count;
  }

  // "IpExt: ... InOctets OutOctets ..." followed by the line of values in the same order.
  void collectNetstat(std::string_view netstat, std::vector<MetricFamily>& out) const {
    const std::size_t head = netstat.find("IpExt: ");
    if (head == std::string_view::npos) return;
    const std::size_t head_end = netstat.find('\n', head);
    // If no newline was found, head_end is npos and this search yields npos too, so both results
    // can be tested together afterwards.
    const std::size_t values = netstat.find("IpExt: ", head_end);
    if (head_end == std::string_view::npos || values == std::string_view::npos) return;
    const std::vector<std::string_view> names = fields(netstat.substr(head, head_end - head));
    const std::vector<std::string_view> nums =
        fields(netstat.substr(values, netstat.find('\n', values) - values));
    // Starting at 0 means that a missing column is reported as 0, while a missing IpExt line
    // leaves out both figures.
    std::optional<double> in = 0, outb = 0;
    // Index 0 is the "IpExt:" prefix on both lines. Names and values pair up by position: "IpExt:
    // InOctets OutOctets" over "IpExt: 700 300" gives 700 received and 300 sent.
    for (std::size_t i = 1; i < names.size() && i < nums.size(); ++i) {
      if (names[i] == "InOctets") in = parseNumber(nums[i]);
      if (names[i] == "OutOctets") outb = parseNumber(nums[i]);
    }
    add(out, kNetReceive, in);
    add(out, kNetTransmit, outb);
  }

  // Must stay declared before dir_, whose initialiser reads opts_.
  ProcessCollectorOpts opts_;
  std::string dir_;
};

}  // namespace

std::shared_ptr<const Collector> NewProcessCollector(ProcessCollectorOpts opts) {
  return std::make_shared<ProcessCollector>(std::move(opts));
}

}  // namespace cv::metrics
