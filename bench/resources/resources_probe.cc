// What the plugin process holds, measured from outside as a host would see it: resident memory
// around large answers, descriptors and memory per data source, and server threads under a burst
// against a stalled Graphite. Each scenario starts a fresh plugin, so peaks are its own.
//
//   resources_probe PLUGIN GRAPHITE_URL memory|sequential|datasources|datasources-idle2|threads
//
// Prints figures for people and "RESULT name value" lines for run_resources.sh.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <absl/synchronization/mutex.h>
#include <arpa/inet.h>
#include <grpcpp/client_context.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "plugin_process.h"
#include "pluginv2/backend.grpc.pb.h"
#include "rpc/handshake.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The large target makes memory depend on the answer's size; the small one is for warm-ups and for
// scenarios where that size must not dominate the figures.
constexpr const char* kLargeTarget = "bench.series.500.points.2000";
constexpr const char* kSmallTarget = "bench.series.1.points.100";

// Maps each field name to the number that starts its value: stol skips the blanks before it and
// stops at the unit, so "VmRSS:   5120 kB" gives 5120. Values that don't begin with a number make
// stol throw and are left out. If the file can't be read the map is empty, and the helpers below,
// which look up with operator[], return 0.
std::map<std::string, long> procStatus(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::map<std::string, long> out;
  std::string line;
  while (std::getline(in, line)) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    try {
      out[line.substr(0, colon)] = std::stol(line.substr(colon + 1));
    } catch (...) {
    }
  }
  return out;
}
long rssKb(pid_t pid) {
  return procStatus(pid)["VmRSS"];
}
// The kernel's high-water mark of resident memory. It does not fall when memory is given back, so
// a caller has to read it before a heavier load begins.
long hwmKb(pid_t pid) {
  return procStatus(pid)["VmHWM"];
}
long threads(pid_t pid) {
  return procStatus(pid)["Threads"];
}

// Skips "." and "..", leaving one entry per open descriptor. The directory handle belongs to the
// probe, so it adds nothing to the plugin's count. Returns -1 if the directory can't be opened.
int descriptors(pid_t pid) {
  DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (dir == nullptr) return -1;
  int n = 0;
  while (const dirent* e = ::readdir(dir)) n += e->d_name[0] != '.';
  ::closedir(dir);
  return n;
}

// Counts are printed with four decimals too, so a peak of 37 threads reads "37.0000".
void result(const char* name, double value) {
  std::printf("RESULT %s %.4f\n", name, value);
}

// Members are destroyed in reverse order, so the stub goes before the process it talks to.
struct Plugin {
  std::unique_ptr<cvhost::PluginProcess> process;
  std::unique_ptr<pluginv2::Data::Stub> data;
  pid_t pid() const { return process->Pid(); }
};

// The steps build on each other: the handshake can only be read from a started process, and
// Connect needs what it says. A step that fails throws runtime_error with its error text.
Plugin start(const std::string& executable) {
  cvhost::LaunchOptions options;
  options.executable = executable;
  options.env[std::string(cv::rpc::kMagicCookieKey)] = std::string(cv::rpc::kMagicCookieValue);
  options.env["PLUGIN_PROTOCOL_VERSIONS"] = "2";
  auto process = cvhost::PluginProcess::Start(options);
  if (!process) throw std::runtime_error(process.error().Text());
  auto handshake = (*process)->ReadHandshake();
  if (!handshake) throw std::runtime_error(handshake.error().Text());
  auto channel = (*process)->Connect(*handshake);
  if (!channel) throw std::runtime_error(channel.error().Text());
  return Plugin{std::move(*process), pluginv2::Data::NewStub(*channel)};
}

// The target goes into the query's JSON unescaped, so it must hold no quote or backslash. Uid and
// name are derived from ds_id: a new id presents a new data source, a repeated id the same one.
pluginv2::QueryDataRequest request(const std::string& url, const std::string& target, int64_t ds_id,
                                   const std::string& json_data = "{}") {
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  pluginv2::QueryDataRequest req;
  auto* pc = req.mutable_plugincontext();
  pc->set_orgid(1);
  pc->set_pluginid("graphite");
  auto* ds = pc->mutable_datasourceinstancesettings();
  ds->set_id(ds_id);
  ds->set_uid("probe-" + std::to_string(ds_id));
  ds->set_name("probe " + std::to_string(ds_id));
  ds->set_url(url);
  ds->set_jsondata(json_data);
  ds->set_lastupdatedms(1);
  auto* q = req.add_queries();
  q->set_refid("A");
  q->set_intervalms(1000);
  // The last hour, in milliseconds: with now = 1,700,000,000 the range runs from 1,699,996,400,000
  // to 1,700,000,000,000.
  q->mutable_timerange()->set_fromepochms((now - 3600) * 1000);
  q->mutable_timerange()->set_toepochms(now * 1000);
  q->set_json(std::string("{\"refId\":\"A\",\"target\":\"") + target + "\"}");
  return req;
}

// One query; the size of the answer's frames, or -1 with the status code in `code`.
long long query(Plugin& p, const pluginv2::QueryDataRequest& req,
                std::chrono::milliseconds deadline, grpc::StatusCode* code = nullptr) {
  // A ClientContext serves a single call, so each query makes its own. Threads can therefore share
  // one Plugin and one request, which is only read here.
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + deadline);
  pluginv2::QueryDataResponse resp;
  const grpc::Status st = p.data->QueryData(&ctx, req, &resp);
  if (code != nullptr) *code = st.error_code();
  if (!st.ok()) return -1;
  long long bytes = 0;
  for (const auto& [ref, r] : resp.responses()) {
    // An error inside the answer also gives -1, but `code` then stays OK because the call itself
    // succeeded. An answer without frames gives 0 and counts as a success.
    if (!r.error().empty()) return -1;
    for (const auto& f : r.frames()) bytes += static_cast<long long>(f.size());
  }
  return bytes;
}

// The render answer's size, read straight from Graphite.
long long answerBytes(const std::string& url, const std::string& target) {
  const auto colon = url.rfind(':');
  const int port = std::stoi(url.substr(colon + 1));
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
  const std::string form = std::string("format=json&from=-1h&until=now&target=") + target;
  // "Connection: close" makes the server end the stream after its answer; the read loop below
  // relies on that end, as it does not look at the length header.
  const std::string http =
      "POST /render HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
      "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
      std::to_string(form.size()) + "\r\n\r\n" + form;
  (void)!::write(fd, http.data(), http.size());
  std::string all;
  char buf[1 << 16];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) all.append(buf, static_cast<size_t>(n));
  ::close(fd);
  // The blank line that ends the headers is four bytes long: 1,200 bytes received with the marker
  // at offset 196 leave a body of 1,000.
  const auto body = all.find("\r\n\r\n");
  return body == std::string::npos ? -1 : static_cast<long long>(all.size() - body - 4);
}

// The plugin's resident memory once one small query has set up its instance and pools, or -1.
long idleAfterWarmUp(Plugin& p, const std::string& url) {
  // Data source id 1 is the one the large queries use as well, so the cost of setting it up falls
  // into the baseline and not into their peak.
  if (query(p, request(url, kSmallTarget, 1), 30s) < 0) return -1;
  std::this_thread::sleep_for(1s);
  return rssKb(p.pid());
}

// Peak, after 4-wide bursts and after 5 s of idleness: does the process give memory back?
int memory(const std::string& exe, const std::string& url) {
  Plugin p = start(exe);
  const auto req = request(url, kLargeTarget, 1);
  const double answer = static_cast<double>(answerBytes(url, kLargeTarget));
  const long idle = idleAfterWarmUp(p, url);
  if (idle < 0) return 1;
  if (query(p, req, 60s) < 0) return 1;
  // Must be read before the bursts, which would raise the mark above what a single answer needs.
  const long one_peak = hwmKb(p.pid());
  for (int burst = 0; burst < 3; ++burst) {
    std::vector<std::thread> callers;
    for (int i = 0; i < 4; ++i) callers.emplace_back([&] { query(p, req, 60s); });
    for (auto& t : callers) t.join();
  }
  const long after_load = rssKb(p.pid());
  std::this_thread::sleep_for(5s);
  const long after_idle = rssKb(p.pid());
  std::printf(
      "answer %.0f bytes; idle %ld kB; one answer peak %ld kB; after three 4-wide bursts %ld kB, "
      "5 s later %ld kB\n",
      answer, idle, one_peak, after_load, after_idle);
  // Growth over idle in bytes per byte of answer: idle 50,000 kB, peak 90,000 kB and an answer of
  // 20,480,000 bytes give 40,000 * 1024 / 20,480,000 = 2.0.
  result("one_answer_peak_over_answer", (one_peak - idle) * 1024.0 / answer);
  result("idle_rss_mb", idle / 1024.0);
  result("rss_after_bursts_then_idle_mb", after_idle / 1024.0);
  result("rss_after_bursts_then_idle_over_idle_mb", (after_idle - idle) / 1024.0);
  return 0;
}

// Six large answers one after another: is a freed answer reused for the next one?
int sequential(const std::string& exe, const std::string& url) {
  Plugin p = start(exe);
  const auto req = request(url, kLargeTarget, 1);
  const double answer = static_cast<double>(answerBytes(url, kLargeTarget));
  const long idle = idleAfterWarmUp(p, url);
  if (idle < 0) return 1;
  for (int i = 0; i < 6; ++i)
    if (query(p, req, 60s) < 0) return 1;
  const long peak = hwmKb(p.pid());
  std::printf("six sequential answers of %.0f bytes: idle %ld kB, peak %ld kB\n", answer, idle,
              peak);
  // One mark covers all six answers. If freed memory is reused, the figure stays near that of one
  // answer; if each answer took new memory, it would approach six times that.
  result("six_sequential_peak_over_answer", (peak - idle) * 1024.0 / answer);
  return 0;
}

// 2,000 data sources asked once each, one after another, with the given idle time-out of their
// connections (0: the default of 90 s).
int datasources(const std::string& exe, const std::string& url, int idle_seconds) {
  constexpr int kSources = 2000;
  const std::string json_data =
      idle_seconds > 0 ? "{\"httpIdleConnTimeout\":" + std::to_string(idle_seconds) + "}" : "{}";
  Plugin p = start(exe);
  // The warm-up id lies outside 1 to 2000, so each data source in the loop is new to the plugin,
  // while start-up costs are already in the baseline.
  if (query(p, request(url, kSmallTarget, 1000000), 30s) < 0) return 1;
  std::this_thread::sleep_for(500ms);
  const int fds_start = descriptors(p.pid());
  const long rss_start = rssKb(p.pid());
  int failures = 0;
  // A failed query adds one and the loop goes on, so failures show up as a figure of their own.
  for (int i = 0; i < kSources; ++i)
    failures += query(p, request(url, kSmallTarget, i + 1, json_data), 30s) < 0;
  const int fds_after = descriptors(p.pid());
  const long rss_after = rssKb(p.pid());
  std::printf(
      "%d data sources asked once, %d failed: descriptors %d at the start, %d after; resident "
      "memory %ld kB -> %ld kB\n",
      kSources, failures, fds_start, fds_after, rss_start, rss_after);
  result("datasource_failures", failures);
  // Averaged over the sources: 20 descriptors at the start and 2,020 after give 1.0, one
  // connection kept per source.
  result("descriptors_per_idle_datasource", double(fds_after - fds_start) / kSources);
  result("rss_per_datasource_kb", double(rss_after - rss_start) / kSources);
  if (idle_seconds > 0) {
    // The extra second lets the last source's connection pass its time-out too before the
    // descriptors are counted.
    std::this_thread::sleep_for(std::chrono::seconds(idle_seconds) + 1s);
    const int fds_later = descriptors(p.pid());
    std::printf("descriptors %d once the %d s idle time-out passed\n", fds_later, idle_seconds);
    result("descriptors_after_idle_timeout_over_start", fds_later - fds_start);
  }
  return 0;
}

// 500 concurrent queries against a Graphite that accepts and never answers.
int threadsUnderBurst(const std::string& exe) {
  // The port stays zero in addr, so the kernel picks a free one and getsockname reads it back for
  // the URL.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listener, 1024);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string stalled = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  std::atomic<bool> stop{false};
  // Accepted sockets are kept open so that callers see a stall and not a closed connection. Only
  // the acceptor touches the vector until it is joined, so it needs no lock.
  std::vector<int> held;
  std::thread acceptor([&] {
    while (!stop) {
      const int c = ::accept(listener, nullptr, nullptr);
      if (c >= 0) held.push_back(c);
    }
  });

  constexpr int kCalls = 500;
  Plugin p = start(exe);
  const long before = threads(p.pid());
  std::atomic<int> refused{0}, done{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < kCalls; ++i) {
    callers.emplace_back([&, i] {
      grpc::StatusCode code = grpc::StatusCode::OK;
      // Ids cycle through 1 to 10, so 50 calls share each data source. The 4 s deadline is what
      // ends a call that was let in, since no answer comes.
      query(p, request(stalled, kSmallTarget, 1 + i % 10), 4s, &code);
      refused += code == grpc::StatusCode::RESOURCE_EXHAUSTED;
      // Raised last and whatever the outcome, so the sampling loop below ends once all callers
      // have their result.
      ++done;
    });
  }
  long peak = before;
  // The peak is sampled every 20 ms; a thread that lives for less than that can be missed.
  while (done < kCalls) {
    peak = std::max(peak, threads(p.pid()));
    std::this_thread::sleep_for(20ms);
  }
  for (auto& t : callers) t.join();
  std::this_thread::sleep_for(2s);
  const long after = threads(p.pid());
  // The order matters: stop is set first, then shutdown wakes the blocked accept, and the acceptor
  // sees stop and leaves its loop. Only after the join may `held` be read here.
  stop = true;
  ::shutdown(listener, SHUT_RDWR);
  ::close(listener);
  acceptor.join();
  for (int c : held) ::close(c);
  std::printf(
      "%d concurrent calls against a stalled Graphite: threads %ld before, %ld at the peak, "
      "%ld 2 s after; %d refused with RESOURCE_EXHAUSTED\n",
      kCalls, before, peak, after, refused.load());
  result("burst_threads_peak", peak);
  result("burst_threads_after", after);
  result("burst_refused", refused);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // In debug builds absl mutexes track lock order and by default abort on a cycle; this turns that
  // off before the first gRPC call.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  // All three arguments are required, even for "threads", which makes its own stalled server and
  // ignores the URL.
  if (argc != 4) {
    std::fprintf(stderr,
                 "usage: resources_probe PLUGIN GRAPHITE_URL "
                 "memory|sequential|datasources|datasources-idle2|threads\n");
    return 2;
  }
  const std::string exe = argv[1], url = argv[2], what = argv[3];
  try {
    if (what == "memory") return memory(exe, url);
    if (what == "sequential") return sequential(exe, url);
    if (what == "datasources") return datasources(exe, url, 0);
    if (what == "datasources-idle2") return datasources(exe, url, 2);
    if (what == "threads") return threadsUnderBurst(exe);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "resources_probe: %s\n", e.what());
    return 1;
  }
  // An unknown scenario name ends like wrong usage, with 2; a scenario that fails returns 1.
  return 2;
}
