// 64 concurrent callers fetch a 1 KiB answer from a local server, once through the client's full
// middleware chain and once through bare libcurl easy handles that reuse their connection, in the
// same run against the same server. Prints requests per second of both and their ratio.
//
// The server is a thread per connection blocked in recv: it answers a request the moment it
// arrives however long the connection sat idle, as event-driven servers do. (cpp-httplib naps
// between polls of an idle keep-alive connection, which would penalise any pooled client.)
#include <curl/curl.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "httpclient/client.h"
#include "httpclient/hooks.h"
#include "httpclient/middleware.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace hc = cv::httpclient;

constexpr int kCallers = 64;
constexpr auto kRound = 3s;

size_t sink(char*, size_t size, size_t count, void* user) {
  *static_cast<size_t*>(user) += size * count;
  return size * count;
}

// Requests per second over one round; `work` makes one request and returns false on failure.
template <class Make>
double measure(Make make_worker) {
  std::atomic<bool> stop{false};
  std::atomic<int64_t> done{0}, failed{0};
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  for (int i = 0; i < kCallers; ++i) {
    threads.emplace_back([&] {
      auto work = make_worker();
      while (!stop.load(std::memory_order_relaxed)) {
        if (work()) {
          done.fetch_add(1, std::memory_order_relaxed);
        } else {
          failed.fetch_add(1, std::memory_order_relaxed);
        }
      }
    });
  }
  std::this_thread::sleep_for(kRound);
  stop = true;
  for (auto& t : threads) t.join();
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  if (failed > 0) std::fprintf(stderr, "warning: %lld failed requests\n", static_cast<long long>(failed.load()));
  return static_cast<double>(done.load()) / secs;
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

}  // namespace

// With an argument "chain" or "bare", runs only that load for one round (for profiling).
int main(int argc, char** argv) {
  const std::string only = argc > 1 ? argv[1] : "";
  curl_global_init(CURL_GLOBAL_DEFAULT);
  hc::SetBuildInfoSource([] { return cv::Result<hc::PluginBuildInfo>(hc::PluginBuildInfo{"graphite", "bench"}); });

  KeepAliveServer server(std::string(1024, 'x'));
  const int port = server.port();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/render";

  auto bare = [&] {
    return [&, easy = std::shared_ptr<CURL>(curl_easy_init(), curl_easy_cleanup),
            bytes = size_t{0}]() mutable {
      bytes = 0;
      curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
      curl_easy_setopt(easy.get(), CURLOPT_NOSIGNAL, 1L);
      curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, sink);
      curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &bytes);
      return curl_easy_perform(easy.get()) == CURLE_OK && bytes == 1024;
    };
  };

  hc::Options opts;
  opts.Labels = {{"datasource_name", "bench"}, {"datasource_uid", "bench"}, {"datasource_type", "graphite"}};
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
      const bool ok = hc::ReadAll(ctx, *resp->body, body, 1 << 20, resp->content_length).has_value();
      resp->body->Close();
      return ok && body.size() == 1024;
    };
  };

  if (!only.empty()) {
    const double rps = only == "bare" ? measure(bare) : measure(chained);
    std::printf("%s_requests_per_second %.0f\n", only.c_str(), rps);
    return 0;
  }

  // Alternate the two, so that drift of the machine affects both alike; keep the best round.
  double bare_best = 0, chain_best = 0;
  int64_t bare_conns = 0, chain_conns = 0;
  for (int round = 0; round < 2; ++round) {
    int64_t before = server.accepted();
    bare_best = std::max(bare_best, measure(bare));
    bare_conns += server.accepted() - before;
    before = server.accepted();
    chain_best = std::max(chain_best, measure(chained));
    chain_conns += server.accepted() - before;
  }

  const double ratio = chain_best / bare_best;
  std::printf("httpclient_chain_requests_per_second %.0f\n", chain_best);
  std::printf("bare_libcurl_requests_per_second %.0f\n", bare_best);
  std::printf("chain_to_bare_ratio %.3f\n", ratio);
  std::printf("httpclient_chain_connections_opened %lld\n", static_cast<long long>(chain_conns));
  std::printf("bare_libcurl_connections_opened %lld\n", static_cast<long long>(bare_conns));
  if (const char* out = std::getenv("CV_BENCH_OUT")) {
    std::ofstream(std::string(out) + "/httpclient.json")
        << "{\"chain_rps\":" << chain_best << ",\"bare_rps\":" << bare_best << ",\"ratio\":" << ratio << "}\n";
  }
  return 0;
}
