/*
 * Serves the process's profiles over HTTP and builds the heap, block and mutex profiles it hands
 * out. Start checks the port, registers the handlers, binds the socket and only then starts the
 * listening thread, so a port that is taken is reported to the caller. For a delta request the
 * handler takes the cumulative records, lets the matching delta profiler reduce them to samples,
 * and sends these through a ProfileBuilder as gzip. The delta profilers belong to the server
 * object, so all clients share one "previous request" for each kind of profile.
 */
#include "profiling/server.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <httplib.h>
#include <sstream>

#include <fmt/format.h>
#include <sys/socket.h>

#include "core/strings.h"
#include "profiling/contention.h"
#include "profiling/cpu_profiler.h"
#include "profiling/heap_profiler.h"
#include "profiling/profile_builder.h"

namespace cv::profiling {

namespace {

// The links are relative and resolve under /debug/pprof/, so each name here must match a route
// registered in Start.
constexpr std::string_view kIndexPage = R"(<html>
<head>
<title>/debug/pprof/</title>
</head>
<body>
/debug/pprof/
<br>
Types of profiles available:
<table>
<thead><td>Profile</td></thead>
<tr><td><a href="cmdline">cmdline</a></td><td>The command line of this process, its arguments separated by NUL bytes.</td></tr>
<tr><td><a href="profile">profile</a></td><td>CPU profile of all threads. Add the seconds parameter to choose the length (30 by default). Open the file with any pprof tool.</td></tr>
<tr><td><a href="symbol">symbol</a></td><td>Function names of code addresses: GET with the addresses joined by + in the query, or POST them in the body.</td></tr>
<tr><td><a href="trace">trace</a></td><td>Execution traces are not available in this runtime.</td></tr>
<tr><td><a href="delta_heap">delta_heap</a></td><td>Sampled memory allocations since the previous request, and the memory in use now.</td></tr>
<tr><td><a href="delta_block">delta_block</a></td><td>Stack traces that waited on our mutexes since the previous request (needs a block profile rate).</td></tr>
<tr><td><a href="delta_mutex">delta_mutex</a></td><td>Stack traces of holders of contended mutexes since the previous request (needs a mutex profile rate).</td></tr>
</table>
</body>
</html>
)";

void textAnswer(httplib::Response& res, int status, std::string_view text) {
  res.status = status;
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_content(std::string(text), "text/plain; charset=utf-8");
}

// The body goes out as a plain binary download. No Content-Encoding is set even when it is gzip,
// because the compression is part of the pprof file format and must reach the tool intact.
void profileAnswer(httplib::Response& res, std::string_view name, std::string body) {
  res.status = 200;
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("Content-Disposition", fmt::format("attachment; filename=\"{}\"", name));
  res.set_content(std::move(body), "application/octet-stream");
}

void deltaAnswer(httplib::Response& res, std::string_view name, std::string body) {
  profileAnswer(res, fmt::format("{}.pprof.gz", name), std::move(body));
}

std::string commandLine() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  std::string text = all.str();
  // The kernel ends every argument with a NUL, so only the last one is dropped: "a\0b\0" becomes
  // "a\0b". If the file cannot be opened the text is empty.
  if (!text.empty() && text.back() == '\0') text.pop_back();
  return text;
}

// "0x1234+0x5678" -> "0x1234 name\n" for each address that has a name.
std::string symbolAnswer(std::string_view query) {
  Symbolizer symbolizer;
  std::string out;
  std::string words(query);
  for (char& c : words) {
    if (c == ' ' || c == '\n' || c == '\r' || c == '\t') c = '+';
  }
  for (std::string_view word : Split(words, "+")) {
    std::string_view w = TrimSpace(word);
    // from_chars does not accept a "0x" prefix in base 16, so it is removed first; "1234" and
    // "0x1234" therefore mean the same address. Empty words and words that are not entirely
    // hexadecimal are skipped without an error.
    if (w.starts_with("0x") || w.starts_with("0X")) w.remove_prefix(2);
    uint64_t address = 0;
    const auto [end, ec] = std::from_chars(w.data(), w.data() + w.size(), address, 16);
    if (w.empty() || ec != std::errc() || end != w.data() + w.size()) continue;
    if (const Symbol* s = symbolizer.Lookup(address)) {
      out += fmt::format("{:#x} {}\n", address, s->name);
    }
  }
  return out;
}

// Go's rule for the CPU profile length: a positive whole number of seconds, else 30.
int64_t profileSeconds(const httplib::Request& req) {
  const std::string text = req.get_param_value("seconds");
  int64_t sec = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), sec);
  // The whole text must be a number: "5" gives 5, while "2.5", "10s", "0", "-3" and a value too
  // large for 64 bits all give 30.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || sec <= 0) return 30;
  return sec;
}

Result<int> parsePort(const std::string& host, std::string_view port) {
  // An empty port becomes 0, which Start takes as a request for any free port. "70000" and "80x"
  // are refused with a message that quotes the text.
  if (port.empty()) return 0;
  int value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (ec != std::errc() || end != port.data() + port.size() || value < 0 || value > 65535) {
    return Unexpected(
        NewError(fmt::format("listen tcp {}:{}: invalid port {}", host, port, Quote(port))));
  }
  return value;
}

}  // namespace

perftools::profiles::Profile DeltaProfiles::HeapProfile() {
  // The rate is read once and used both for the delta computation and as the profile's period, so
  // the two agree within one answer even if the rate is changed meanwhile.
  const int64_t rate = MemProfileRate();
  const std::vector<MemRecord> records = MemProfileRecords();
  const std::vector<HeapSample> samples = heap_.Next(records, rate);
  ProfileBuilder b({{"alloc_objects", "count"},
                    {"alloc_space", "bytes"},
                    {"inuse_objects", "count"},
                    {"inuse_space", "bytes"}},
                   {"space", "bytes"}, rate);
  for (const HeapSample& s : samples) {
    const std::vector<uintptr_t> sites = CallSites(*s.stack);
    // The trimmed stack is a view into `sites`, which must stay alive until Locations has read it.
    // Trimming uses the builder's own symbolizer, so one symbolizer serves both steps.
    const std::vector<uint64_t> locations = b.Locations(TrimRecorderFrames(sites, b.symbolizer()));
    // The order must match the four sample types given to the builder above; AddSample checks only
    // the count, not the meaning.
    const int64_t values[] = {s.alloc_objects, s.alloc_space, s.inuse_objects, s.inuse_space};
    b.AddSample(locations, values, "bytes", s.object_size);
  }
  return std::move(b).Finish();
}

// Shared by the block and mutex profiles, which differ only in their records and in the delta
// state passed in. That state is separate for each, so reading one profile does not move the
// starting point of the other.
perftools::profiles::Profile DeltaProfiles::contentionProfile(
    DeltaContentionProfiler& delta, std::vector<ContentionRecord> records) {
  const std::vector<ContentionSample> samples = delta.Next(records, kCyclesPerNanosecond);
  ProfileBuilder b({{"contentions", "count"}, {"delay", "nanoseconds"}}, {"contentions", "count"},
                   1);
  for (const ContentionSample& s : samples) {
    const std::vector<uintptr_t> sites = CallSites(*s.stack);
    const std::vector<uint64_t> locations = b.Locations(TrimRecorderFrames(sites, b.symbolizer()));
    const int64_t values[] = {s.contentions, s.delay_nanos};
    b.AddSample(locations, values);
  }
  return std::move(b).Finish();
}

perftools::profiles::Profile DeltaProfiles::BlockProfile() {
  return contentionProfile(block_, BlockProfileRecords());
}
perftools::profiles::Profile DeltaProfiles::MutexProfile() {
  return contentionProfile(mutex_, MutexProfileRecords());
}
std::string DeltaProfiles::Heap() {
  return SerializeGzipped(HeapProfile());
}
std::string DeltaProfiles::Block() {
  return SerializeGzipped(BlockProfile());
}
std::string DeltaProfiles::Mutex() {
  return SerializeGzipped(MutexProfile());
}

ProfileServer::ProfileServer() : http_(std::make_unique<httplib::Server>()) {}

ProfileServer::~ProfileServer() {
  Stop();
}

// The listening thread returns only after stop(), so the join has to come second. Without the
// join, destroying a running std::thread would end the process. When Start fails before the thread
// exists, the join is skipped.
void ProfileServer::Stop() {
  if (http_) http_->stop();
  if (thread_.joinable()) thread_.join();
}

Result<std::unique_ptr<ProfileServer>> ProfileServer::Start(const std::string& host,
                                                            std::string_view port) {
  Result<int> port_number = parsePort(host, port);
  if (!port_number) return Unexpected(port_number.error());
  std::unique_ptr<ProfileServer> server(new ProfileServer());
  httplib::Server& http = *server->http_;
  // Not the library's default SO_REUSEPORT: that would let a second listener share the port
  // silently instead of reporting that it is taken.
  http.set_socket_options([](int sock) {
    // SO_REUSEADDR lets a restarted process bind again while connections of the old one are still
    // in TIME_WAIT.
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  // The delta handlers keep this reference. It stays valid when the unique_ptr is returned,
  // because moving the pointer does not move the server object.
  DeltaProfiles& deltas = server->deltas_;

  http.Get("/debug/pprof/", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_content(std::string(kIndexPage), "text/html; charset=utf-8");
  });
  http.Get("/debug/pprof/cmdline", [](const httplib::Request&, httplib::Response& res) {
    textAnswer(res, 200, commandLine());
  });
  http.Get("/debug/pprof/profile", [](const httplib::Request& req, httplib::Response& res) {
    // The profile runs under the background context, not one tied to the request.
    auto profile = ProfileCpu(Context::Background(), std::chrono::seconds(profileSeconds(req)));
    if (!profile) {
      textAnswer(res, 500, "Could not enable CPU profiling: " + profile.error().Text());
      return;
    }
    profileAnswer(res, "profile", SerializeGzipped(*profile));
  });
  const auto symbol = [](const httplib::Request& req, httplib::Response& res) {
    // Without addresses the answer tells that symbol lookup is offered at all.
    std::string query = req.method == "POST" ? req.body : std::string();
    // For "?0x1+0x2" the parser yields the key "0x1 0x2" with no value, so the query becomes "0x1
    // 0x2++". symbolAnswer turns the space back into "+" and skips the empty words at the end.
    // Values are joined in too, so addresses written as a parameter's value are also found.
    if (req.method != "POST") {
      // The query is the address list itself ("0x1+0x2"), which the server's parser takes for a
      // parameter name with its "+" decoded as a space.
      for (const auto& [key, value] : req.params) query += key + "+" + value + "+";
    }
    if (TrimSpace(query).empty()) {
      textAnswer(res, 200, "num_symbols: 1\n");
      return;
    }
    textAnswer(res, 200, symbolAnswer(query));
  };
  http.Get("/debug/pprof/symbol", symbol);
  http.Post("/debug/pprof/symbol", symbol);
  http.Get("/debug/pprof/trace", [](const httplib::Request&, httplib::Response& res) {
    textAnswer(res, 501,
               "Execution tracing is not available: this runtime has no execution tracer. Use "
               "/debug/pprof/profile for CPU samples.\n");
  });
  http.Get("/debug/pprof/delta_heap", [&deltas](const httplib::Request&, httplib::Response& res) {
    // The "gc" parameter asks for a collection first; memory here is freed as it is released,
    // so the in-use figures are already current and there is nothing to run.
    deltaAnswer(res, "heap", deltas.Heap());
  });
  http.Get("/debug/pprof/delta_block", [&deltas](const httplib::Request&, httplib::Response& res) {
    deltaAnswer(res, "block", deltas.Block());
  });
  http.Get("/debug/pprof/delta_mutex", [&deltas](const httplib::Request&, httplib::Response& res) {
    deltaAnswer(res, "mutex", deltas.Mutex());
  });
  // Handlers are tried in the order they were registered, so this catch-all must stay after the
  // named routes. It needs at least one character after the slash and thus leaves the index page
  // alone.
  http.Get(R"(/debug/pprof/.+)", [](const httplib::Request&, httplib::Response& res) {
    textAnswer(res, 404, "Unknown profile\n");
  });

  errno = 0;
  int bound = -1;
  if (*port_number == 0) {
    bound = http.bind_to_any_port(host);
  } else if (http.bind_to_port(host, *port_number)) {
    bound = *port_number;
  }
  if (bound < 0) {
    const int err = errno;
    return Unexpected(NewError(fmt::format("listen tcp {}:{}: bind: {}", host, port,
                                           err != 0 ? std::strerror(err) : "failed")));
  }
  // Holds the real port, which differs from the requested one when that was 0.
  server->port_ = bound;
  server->thread_ = std::thread([&http] { http.listen_after_bind(); });
  // Stop() only reaches a server that is already running: wait until it is.
  while (!http.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return server;
}

}  // namespace cv::profiling
