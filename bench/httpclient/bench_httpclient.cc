// 64 concurrent callers fetch a 1 KiB answer from a local server, once through the client's full
// middleware chain and once through bare libcurl easy handles that reuse their connection, in the
// same run against the same server. Prints requests per second of both and their ratio.
//
// The chain's request carries the headers its middlewares add (credentials, the configured header,
// the user agent), which the bare one does not, and libcurl itself spends a good part of a small
// request formatting header lines. A third load, bare handles that send the very same header lines,
// tells that share of libcurl from the chain's own cost (the "same_headers" figures).
//
// The server is a thread per connection blocked in recv: it answers a request the moment it
// arrives however long the connection sat idle, as event-driven servers do. (cpp-httplib naps
// between polls of an idle keep-alive connection, which would penalise any pooled client.)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "httpclient/client.h"
#include "httpclient/hooks.h"
#include "httpclient/middleware.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace hc = cv::httpclient;

constexpr int kCallers = 64;
constexpr auto kRound = 1000ms;
constexpr int kPairs = 7;

size_t sink(char*, size_t size, size_t count, void* user) {
  *static_cast<size_t*>(user) += size * count;
  return size * count;
}

using Worker = std::function<bool()>;  // one request; false on failure

// Requests per second of one round, each caller on its own thread with its own worker. Workers
// outlive rounds, so both loads keep their connections from one round to the next.
double measure(std::vector<Worker>& workers, std::chrono::milliseconds length) {
  std::atomic<bool> stop{false};
  std::atomic<int64_t> done{0}, failed{0};
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  for (Worker& work : workers) {
    threads.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        if (work()) {
          done.fetch_add(1, std::memory_order_relaxed);
        } else {
          failed.fetch_add(1, std::memory_order_relaxed);
        }
      }
    });
  }
  std::this_thread::sleep_for(length);
  stop = true;
  for (auto& t : threads) t.join();
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  if (failed > 0)
    std::fprintf(stderr, "warning: %lld failed requests\n", static_cast<long long>(failed.load()));
  return static_cast<double>(done.load()) / secs;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

template <class Make>
std::vector<Worker> workers(Make make) {
  std::vector<Worker> out;
  for (int i = 0; i < kCallers; ++i) out.emplace_back(make());
  return out;
}

class KeepAliveServer {
 public:
  explicit KeepAliveServer(std::string body) {
    response_ = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body;
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 1024);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    std::thread([this] {
      for (;;) {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        accepted_.fetch_add(1, std::memory_order_relaxed);
        std::thread([this, c] { serve(c); }).detach();
      }
    }).detach();
  }
  int port() const { return port_; }
  // Connections opened so far: a pooled client should open about one per caller.
  int64_t accepted() const { return accepted_.load(std::memory_order_relaxed); }

 private:
  void serve(int c) {
    int one = 1;
    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string buf;
    char chunk[8192];
    for (;;) {
      size_t end;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t n = ::recv(c, chunk, sizeof chunk, 0);
        if (n <= 0) {
          ::close(c);
          return;
        }
        buf.append(chunk, static_cast<size_t>(n));
      }
      buf.erase(0, end + 4);
      if (::send(c, response_.data(), response_.size(), MSG_NOSIGNAL) < 0) {
        ::close(c);
        return;
      }
    }
  }
  std::string response_;
  std::atomic<int64_t> accepted_{0};
  int fd_ = -1;
  int port_ = 0;
};

// A fixed number of requests one after another on the calling thread, for instruction counts:
// `valgrind --tool=callgrind --collect-atstart=no --toggle-collect='*profiledRequests*'` counts
// exactly these (the first request, which opens the connection, runs before).
[[gnu::noinline]] int64_t profiledRequests(Worker& work, int64_t count) {
  int64_t failed = 0;
  for (int64_t i = 0; i < count; ++i) failed += work() ? 0 : 1;
  return failed;
}

}  // namespace

// With an argument "chain", "bare" or "same_headers", runs only that load for three seconds (for
// profiling); with a request count after it, that many requests from one caller instead.
int main(int argc, char** argv) {
  const std::string only = argc > 1 ? argv[1] : "";
  const int64_t count = argc > 2 ? std::atoll(argv[2]) : 0;
  curl_global_init(CURL_GLOBAL_DEFAULT);
  hc::SetBuildInfoSource([] {
    return cv::Result<hc::PluginBuildInfo>(hc::PluginBuildInfo{"graphite", "bench"});
  });

  KeepAliveServer server(std::string(1024, 'x'));
  const int port = server.port();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/render";

  // Bare libcurl easy handles that reuse their connection, sending `headers` (none when null).
  auto bareSending = [&](const curl_slist* headers) {
    return [&, headers] {
      return [&, headers, easy = std::shared_ptr<CURL>(curl_easy_init(), curl_easy_cleanup),
              bytes = size_t{0}]() mutable {
        bytes = 0;
        curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
        curl_easy_setopt(easy.get(), CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy.get(), CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, sink);
        curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &bytes);
        return curl_easy_perform(easy.get()) == CURLE_OK && bytes == 1024;
      };
    };
  };
  auto bare = bareSending(nullptr);
  // The header lines the chain below sends, in its order ("Accept:" drops libcurl's default).
  std::shared_ptr<curl_slist> same_headers(nullptr, curl_slist_free_all);
  {
    curl_slist* list = nullptr;
    for (const char* line :
         {"Authorization: Basic dXNlcjpwYXNzd29yZA==", "User-Agent: Corvane graphite/bench",
          "X-Scope-Orgid: bench", "Accept:"})
      list = curl_slist_append(list, line);
    same_headers.reset(list, curl_slist_free_all);
  }
  auto bare_same_headers = bareSending(same_headers.get());

  hc::Options opts;
  opts.Labels = {
      {"datasource_name", "bench"}, {"datasource_uid", "bench"}, {"datasource_type", "graphite"}};
  opts.BasicAuth = hc::BasicAuthOptions{"user", "password"};
  opts.Header.Set("X-Scope-OrgID", "bench");
  opts.ConfigureMiddleware = hc::ConfigureBasicAuthAfterContextualMiddleware;
  hc::TimeoutOptions timeouts;
  timeouts.MaxIdleConnsPerHost = kCallers;
  opts.Timeouts = timeouts;
  auto client = hc::NewProvider().New(opts);
  if (!client) {
    std::fprintf(stderr, "client: %s\n", client.error().Text().c_str());
    return 1;
  }
  const cv::Context ctx = hc::WithEndpointLabel(cv::Context::Background(), "queryData");
  auto chained = [&] {
    return [&, body = std::string()]() mutable {
      hc::Request req;
      req.url = url;
      auto resp = (*client)->Do(ctx, std::move(req));
      if (!resp) return false;
      body.clear();
      const bool ok =
          hc::ReadAll(ctx, *resp->body, body, 1 << 20, resp->content_length).has_value();
      resp->body->Close();
      return ok && body.size() == 1024;
    };
  };

  std::vector<Worker> bare_workers = workers(bare), chain_workers = workers(chained),
                      same_workers = workers(bare_same_headers);
  if (!only.empty()) {
    std::vector<Worker>& load = only == "bare"           ? bare_workers
                                : only == "same_headers" ? same_workers
                                                         : chain_workers;
    if (count > 0) {
      const bool warmed = load.front()();
      const int64_t failed = profiledRequests(load.front(), count);
      std::printf("%s_requests %lld failed %lld\n", only.c_str(), static_cast<long long>(count),
                  static_cast<long long>(failed + (warmed ? 0 : 1)));
      return failed == 0 && warmed ? 0 : 1;
    }
    const double rps = measure(load, 3 * kRound);
    std::printf("%s_requests_per_second %.0f\n", only.c_str(), rps);
    return 0;
  }

  // The machine is shared, so its load drifts: short rounds of the loads in turn (each pair of
  // bare and chain in the other order than the one before), the ratio taken within each pair, and
  // medians.
  measure(bare_workers, kRound / 4);
  measure(chain_workers, kRound / 4);
  measure(same_workers, kRound / 4);
  std::vector<double> bare_rps, chain_rps, ratios, same_ratios;
  int64_t bare_conns = 0, chain_conns = 0;
  for (int pair = 0; pair < kPairs; ++pair) {
    // bare, chain, same headers; then the other way round: the chain always sits between the two.
    double b = 0, c = 0, same = 0;
    for (int turn = 0; turn < 3; ++turn) {
      const int step = pair % 2 == 0 ? turn : 2 - turn;
      const int64_t before = server.accepted();
      if (step == 0) {
        b = measure(bare_workers, kRound);
        bare_conns += server.accepted() - before;
      } else if (step == 1) {
        c = measure(chain_workers, kRound);
        chain_conns += server.accepted() - before;
      } else {
        same = measure(same_workers, kRound);
      }
    }
    bare_rps.push_back(b);
    chain_rps.push_back(c);
    ratios.push_back(c / b);
    same_ratios.push_back(c / same);
  }

  const double chain_median = median(chain_rps), bare_median = median(bare_rps),
               ratio = median(ratios);
  std::printf("httpclient_chain_requests_per_second %.0f\n", chain_median);
  std::printf("bare_libcurl_requests_per_second %.0f\n", bare_median);
  std::printf("chain_to_bare_ratio %.3f\n", ratio);
  std::printf("chain_to_bare_ratio_min %.3f\n", *std::min_element(ratios.begin(), ratios.end()));
  std::printf("chain_to_bare_ratio_max %.3f\n", *std::max_element(ratios.begin(), ratios.end()));
  std::printf("httpclient_chain_connections_opened %lld\n", static_cast<long long>(chain_conns));
  std::printf("bare_libcurl_connections_opened %lld\n", static_cast<long long>(bare_conns));
  std::printf("chain_to_bare_same_headers_ratio %.3f\n", median(same_ratios));
  if (const char* out = std::getenv("CV_BENCH_OUT")) {
    std::ofstream(std::string(out) + "/httpclient.json")
        << "{\"chain_rps\":" << chain_median << ",\"bare_rps\":" << bare_median
        << ",\"ratio\":" << ratio << "}\n";
  }
  return 0;
}
