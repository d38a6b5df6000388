// The secure SOCKS proxy end to end: Debian's microsocks (user and password) behind stunnel4
// (TLS 1.3, client certificates required), an HTTP server behind them, and a libcurl handle that
// opens its connections through our dialer as the transport does.
#include <curl/curl.h>
#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/corvane_cfg.h"
#include "metrics/plugin_metrics.h"
#include "proxy/curl_dial.h"
#include "proxy/instrumented.h"
#include "proxy/proxy.h"
#include "proxy/socks5_internal.h"
#include "proxy/testing/pki.h"
#include "status/status.h"
#include "support/matchers.h"

namespace cv::proxy {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using test::Pki;
using test::ReadFile;

int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

bool accepting(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// A child process with its output in a file, stopped with SIGTERM.
class Child {
 public:
  Child(std::vector<std::string> argv, const std::filesystem::path& output, int port) {
    pid_ = ::fork();
    if (pid_ == 0) {
      const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(out, 1);
      ::dup2(out, 2);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    for (int i = 0; i < 200 && !accepting(port); ++i) std::this_thread::sleep_for(20ms);
  }
  ~Child() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
};

const std::string kUser = "ds-uid-7";
const std::string kPassword = "proxy-pass";

// The whole chain, started once for all tests.
struct Stack {
  httplib::Server http;
  std::thread http_thread;
  int http_port = 0;
  int socks_port = 0;
  int tls_port = 0;
  std::filesystem::path socks_log;
  std::string big;
  std::unique_ptr<Child> socks;
  std::unique_ptr<Child> tunnel;

  Stack() {
    const Pki& pki = Pki::Get();
    std::mt19937 rng(7);
    big.resize(8 << 20);
    for (char& c : big) c = static_cast<char>(rng());
    http.Get("/peer", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.remote_addr, "text/plain");
    });
    http.Get("/big", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(big, "application/octet-stream");
    });
    http_port = http.bind_to_any_port("127.0.0.1");
    http_thread = std::thread([this] { http.listen_after_bind(); });

    socks_port = freePort();
    socks_log = pki.dir / "microsocks.log";
    socks = std::make_unique<Child>(
        std::vector<std::string>{"microsocks", "-i", "127.0.0.1", "-p", std::to_string(socks_port),
                                 "-u", kUser, "-P", kPassword},
        socks_log, socks_port);

    tls_port = freePort();
    const auto conf = pki.dir / "stunnel.conf";
    std::ofstream(conf) << "foreground = yes\npid =\n[socks]\n"
                        << "accept = 127.0.0.1:" << tls_port << "\n"
                        << "connect = 127.0.0.1:" << socks_port << "\n"
                        << "cert = " << pki.File("proxy.crt").string() << "\n"
                        << "key = " << pki.File("proxy.key").string() << "\n"
                        << "CAfile = " << pki.File("ca.crt").string() << "\n"
                        << "verifyChain = yes\nrequireCert = yes\nsslVersionMin = TLSv1.3\n";
    tunnel = std::make_unique<Child>(std::vector<std::string>{"stunnel4", conf.string()},
                                     pki.dir / "stunnel.log", tls_port);
  }
  ~Stack() {
    http.stop();
    http_thread.join();
  }
  bool Ready() const { return accepting(http_port) && accepting(socks_port) && accepting(tls_port); }
  // How often the proxy has connected to the HTTP server so far.
  size_t ProxiedConnections() const {
    const std::string log = ReadFile(socks_log);
    const std::string needle = "connected to 127.0.0.1:" + std::to_string(http_port);
    size_t n = 0;
    for (size_t pos = log.find(needle); pos != std::string::npos; pos = log.find(needle, pos + 1)) ++n;
    return n;
  }
  std::string URL(std::string_view path, int port = 0) const {
    return "http://127.0.0.1:" + std::to_string(port != 0 ? port : http_port) + std::string(path);
  }
};

Stack* g_stack = nullptr;
Stack& stack() { return *g_stack; }

// Starts the chain before the first test and stops its processes after the last.
class StackEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { g_stack = new Stack(); }
  void TearDown() override {
    delete g_stack;
    g_stack = nullptr;
  }
};
[[maybe_unused]] ::testing::Environment* const kStackEnvironment =
    ::testing::AddGlobalTestEnvironment(new StackEnvironment);

// The host's secure SOCKS keys for the TLS port, as Corvane sends them with each call.
config::ConfigMap hostKeys() {
  const Pki& pki = Pki::Get();
  namespace k = config::keys;
  return {{std::string(k::kProxyEnabled), "true"},
          {std::string(k::kProxyAddress), "127.0.0.1:" + std::to_string(stack().tls_port)},
          {std::string(k::kProxyServerName), "proxy.internal"},
          {std::string(k::kProxyClientCertVal), pki.client_cert},
          {std::string(k::kProxyClientKeyVal), pki.client_key},
          {std::string(k::kProxyRootCACertVals), pki.ca}};
}

SocksProxyOptions optionsFrom(const config::ConfigMap& keys, const std::string& datasource) {
  auto host = config::CorvaneCfg(keys).Proxy();
  EXPECT_TRUE(host.has_value());
  SocksProxyOptions o;
  o.Enabled = true;
  o.DatasourceName = datasource;
  o.DatasourceType = "graphite";
  o.Auth = SocksProxyAuth{kUser, kPassword};
  o.ClientCfg = host ? host->ClientCfg : std::nullopt;
  return o;
}

uint64_t observed(std::string_view code, std::string_view datasource) {
  return metrics::SecureSocksRequestsDuration()
      .WithLabelValues({code, datasource, "graphite"})
      .Snapshot()
      .count;
}

size_t tunnelsOf(const std::shared_ptr<ContextDialer>& dialer) {
  auto* instrumented = dynamic_cast<InstrumentedDialer*>(dialer.get());
  auto* socks = instrumented ? dynamic_cast<internal::Socks5Dialer*>(&instrumented->Inner()) : nullptr;
  return socks ? socks->ActiveTunnelsForTest() : 0;
}

// One libcurl handle that dials through `dialer` (directly when null), as the transport does.
class Fetcher {
 public:
  explicit Fetcher(std::shared_ptr<ContextDialer> dialer) : dialer_(std::move(dialer)) {}
  ~Fetcher() { curl_easy_cleanup(easy_); }

  struct Result {
    CURLcode code = CURLE_OK;
    long status = 0;
    long new_connections = 0;
    std::string body;
    std::optional<Error> dial_error;
  };

  Result Get(const std::string& url, int port) {
    Result r;
    curl_easy_reset(easy_);
    curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy_, CURLOPT_PROXY, "");
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_TIMEOUT, 60L);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* out) {
      static_cast<std::string*>(out)->append(p, s * n);
      return s * n;
    });
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, &r.body);
    if (dialer_) binding_.Install(easy_, dialer_, Context::Background(), "127.0.0.1", port);
    r.code = curl_easy_perform(easy_);
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &r.status);
    curl_easy_getinfo(easy_, CURLINFO_NUM_CONNECTS, &r.new_connections);
    r.dial_error = binding_.DialError();
    binding_.Release();
    return r;
  }

 private:
  std::shared_ptr<ContextDialer> dialer_;
  CURL* easy_ = curl_easy_init();
  CurlDialBinding binding_;
};

class SocksE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(stack().Ready()) << "microsocks, stunnel4 or the HTTP server did not start"; }
};

TEST_F(SocksE2E, RequestsTravelThroughTheTlsProxyAndReuseTheConnection) {
  Client client = New(optionsFrom(hostKeys(), "through"));
  std::shared_ptr<ContextDialer> dialer;
  ASSERT_THAT(client.ConfigureSecureSocksHTTPProxy(dialer), cv::test::Succeeds());
  ASSERT_NE(dialer, nullptr);
  const size_t proxied_before = stack().ProxiedConnections();
  {
    Fetcher fetch(dialer);
    auto peer = fetch.Get(stack().URL("/peer"), stack().http_port);
    ASSERT_EQ(peer.code, CURLE_OK) << curl_easy_strerror(peer.code)
                                   << (peer.dial_error ? " " + peer.dial_error->Text() : "");
    EXPECT_EQ(peer.status, 200);
    EXPECT_EQ(peer.new_connections, 1);
    EXPECT_EQ(tunnelsOf(dialer), 1u);

    // A large answer on the same pooled connection: every byte arrives, in order.
    auto big = fetch.Get(stack().URL("/big"), stack().http_port);
    ASSERT_EQ(big.code, CURLE_OK) << curl_easy_strerror(big.code);
    EXPECT_EQ(big.new_connections, 0) << "the pooled connection is reused";
    EXPECT_TRUE(big.body == stack().big) << "body of " << big.body.size() << " bytes differs";
  }
  EXPECT_EQ(stack().ProxiedConnections(), proxied_before + 1);
  EXPECT_EQ(observed("0", "through"), 1u);
  // libcurl closed its end: the tunnel ends with it.
  for (int i = 0; i < 100 && tunnelsOf(dialer) > 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(tunnelsOf(dialer), 0u);
}

TEST_F(SocksE2E, FailuresAreDownstreamWithTheirCode) {
  const Pki& pki = Pki::Get();
  namespace k = config::keys;
  struct Case {
    std::string name;
    config::ConfigMap keys;
    std::string password;
    int target_port;
    std::string text;
    std::string code;
  };
  config::ConfigMap rogue = hostKeys();
  rogue[std::string(k::kProxyClientCertVal)] = pki.rogue_cert;
  rogue[std::string(k::kProxyClientKeyVal)] = pki.rogue_key;
  config::ConfigMap unknown_root = hostKeys();
  unknown_root[std::string(k::kProxyRootCACertVals)] = pki.other_ca;
  const Case cases[] = {
      {"wrong-client-certificate", rogue, kPassword, stack().http_port,
       "remote error: tls: unknown certificate authority", "socks_unknown_error"},
      {"unknown-root", unknown_root, kPassword, stack().http_port,
       "tls: failed to verify certificate: x509: certificate signed by unknown authority",
       "socks_unknown_error"},
      {"wrong-password", hostKeys(), "not-the-password", stack().http_port,
       "username/password authentication failed", "socks_unknown_error"},
      {"refused-target", hostKeys(), kPassword, freePort(), "unknown error connection refused", "5"},
  };
  for (const Case& c : cases) {
    SocksProxyOptions options = optionsFrom(c.keys, c.name);
    options.Auth->Password = c.password;
    auto dialer = New(options).NewSecureSocksProxyContextDialer();
    ASSERT_THAT(dialer, cv::test::Succeeds()) << c.name;
    Fetcher fetch(*dialer);
    auto r = fetch.Get(stack().URL("/peer", c.target_port), c.target_port);
    EXPECT_EQ(r.code, CURLE_COULDNT_CONNECT) << c.name;
    ASSERT_TRUE(r.dial_error.has_value()) << c.name;
    EXPECT_THAT(r.dial_error->Text(), HasSubstr(c.text)) << c.name;
    EXPECT_TRUE(status::IsDownstreamError(*r.dial_error)) << c.name;
    EXPECT_EQ(observed(c.code, c.name), 1u) << c.name << ": " << r.dial_error->Text();
  }
}

TEST_F(SocksE2E, AllowInsecureReachesThePlainPortWithoutCertificates) {
  namespace k = config::keys;
  const config::ConfigMap keys = {
      {std::string(k::kProxyEnabled), "true"},
      {std::string(k::kProxyAllowInsecure), "true"},
      {std::string(k::kProxyAddress), "127.0.0.1:" + std::to_string(stack().socks_port)}};
  std::shared_ptr<ContextDialer> dialer;
  ASSERT_THAT(New(optionsFrom(keys, "insecure")).ConfigureSecureSocksHTTPProxy(dialer),
              cv::test::Succeeds());
  ASSERT_NE(dialer, nullptr);
  const size_t proxied_before = stack().ProxiedConnections();
  Fetcher fetch(dialer);
  auto r = fetch.Get(stack().URL("/peer"), stack().http_port);
  ASSERT_EQ(r.code, CURLE_OK) << (r.dial_error ? r.dial_error->Text() : curl_easy_strerror(r.code));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(stack().ProxiedConnections(), proxied_before + 1);
  EXPECT_EQ(observed("0", "insecure"), 1u);
}

TEST_F(SocksE2E, DataSourceAskingWhileTheHostOffersNoProxyDialsDirectly) {
  // enableSecureSocksProxy is set, but the host's keys do not switch the proxy on.
  config::ConfigMap keys = hostKeys();
  keys.erase(std::string(config::keys::kProxyEnabled));
  const Client client = New(optionsFrom(keys, "direct"));
  EXPECT_FALSE(client.SecureSocksProxyEnabled());
  std::shared_ptr<ContextDialer> dialer;
  ASSERT_THAT(client.ConfigureSecureSocksHTTPProxy(dialer), cv::test::Succeeds());
  EXPECT_EQ(dialer, nullptr);
  const size_t proxied_before = stack().ProxiedConnections();
  Fetcher fetch(dialer);
  auto r = fetch.Get(stack().URL("/peer"), stack().http_port);
  ASSERT_EQ(r.code, CURLE_OK) << curl_easy_strerror(r.code);
  EXPECT_EQ(r.body, "127.0.0.1");
  EXPECT_EQ(stack().ProxiedConnections(), proxied_before);
}

}  // namespace
}  // namespace cv::proxy
