// The secure SOCKS proxy end to end: Debian's microsocks (user and password) behind stunnel4
// (TLS 1.3, client certificates required), an HTTP server and demo-graphite behind them. Driven by
// a libcurl handle that opens its connections through our dialer, by the HTTP client built from
// data-source settings and the host's keys, and by Graphite queries through the real plugin.
//
// microsocks runs in a mount namespace of its own whose /etc/hosts knows the name kHiddenHost:
// demo-graphite under that name is reachable through the proxy only.
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <httplib.h>
#include <memory>
#include <random>
#include <signal.h>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>

#include <curl/curl.h>
#include <gmock/gmock.h>
#include <grpcpp/client_context.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include "config/corvane_cfg.h"
#include "errsource/errsource.h"
#include "httpclient/client.h"
#include "httpclient/middleware.h"
#include "httpclient/settings.h"
#include "metrics/plugin_metrics.h"
#include "plugin_process.h"
#include "pluginv2/backend.grpc.pb.h"
#include "proxy/curl_dial.h"
#include "proxy/instrumented.h"
#include "proxy/proxy.h"
#include "proxy/socks5_internal.h"
#include "proxy/testing/pki.h"
#include "support/loopback.h"
#include "support/matchers.h"

namespace cv::proxy {
namespace {

using namespace std::chrono_literals;
using cv::test::accepting;
using cv::test::freePort;
using test::Pki;
using test::ReadFile;
using ::testing::HasSubstr;

// A child process with its output in a file, stopped with SIGTERM.
class Child {
 public:
  // Returns once the port accepts connections, or after 200 tries 20 ms apart, about 4 seconds,
  // without reporting a failure. A program that did not start shows up later in Stack::Ready().
  Child(std::vector<std::string> argv, const std::filesystem::path& output, int port) {
    pid_ = ::fork();
    if (pid_ == 0) {
      // Standard output and error go to one file, truncated at each start. Stack counts proxied
      // connections in the file written this way for microsocks.
      const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(out, 1);
      ::dup2(out, 2);
      // execvp wants a null-terminated array of mutable char pointers. They point into argv, which
      // this process owns by value. If execvp returns, it failed, and _exit ends the child without
      // running the exit handlers inherited from the test program.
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

// Doubles as the UID of the data sources below, because the proxy user name defaults to the UID.
const std::string kUser = "ds-uid-7";
const std::string kPassword = "proxy-pass";
// Only the private hosts file written in Stack maps this name, so an answer from it proves that
// the name was resolved on the proxy's side.
const std::string kHiddenHost = "graphite.behind-proxy";

// Whether this machine lets us give microsocks a private /etc/hosts.
bool privateHostsPossible() {
  return std::system("unshare --mount true >/dev/null 2>&1") == 0;
}

// The whole chain, started once for all tests.
struct Stack {
  httplib::Server http;
  std::thread http_thread;
  int http_port = 0;
  int socks_port = 0;
  int tls_port = 0;
  int graphite_port = 0;
  bool hidden_host_works = false;
  std::filesystem::path socks_log;
  std::string big;
  // The three children are destroyed in reverse order, demo-graphite, then stunnel, then
  // microsocks, after the destructor body has stopped the HTTP server.
  std::unique_ptr<Child> socks;
  std::unique_ptr<Child> tunnel;
  std::unique_ptr<Child> graphite;

  // Each Child waits for its port before the next step runs. The SOCKS port has to be chosen
  // before stunnel's configuration is written, since that names it as the target.
  Stack() {
    const Pki& pki = Pki::Get();
    // A fixed seed gives the same body in each run, and pseudo-random bytes make a lost or swapped
    // block visible where a repeated pattern could hide it.
    std::mt19937 rng(7);
    // 8 << 20 is 8388608 bytes, 8 MiB, so the answer spans many reads and writes of the tunnel.
    big.resize(8 << 20);
    for (char& c : big) c = static_cast<char>(rng());
    // Answers with the client address as the server sees it.
    http.Get("/peer", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.remote_addr, "text/plain");
    });
    http.Get("/big", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(big, "application/octet-stream");
    });
    // Binding is separate from listening so that the port number is known here, before the server
    // thread starts.
    http_port = http.bind_to_any_port("127.0.0.1");
    http_thread = std::thread([this] { http.listen_after_bind(); });

    socks_port = freePort();
    socks_log = pki.dir / "microsocks.log";
    // "exec" replaces the shell with microsocks under the same process id, so the SIGTERM from
    // ~Child reaches the proxy and not a shell in front of it.
    const std::string microsocks = "exec microsocks -i 127.0.0.1 -p " + std::to_string(socks_port) +
                                   " -u " + kUser + " -P " + kPassword;
    hidden_host_works = privateHostsPossible();
    if (hidden_host_works) {
      const auto hosts = pki.dir / "hosts";
      // The temporary stream is flushed and closed at the end of this statement, before the shell
      // below mounts the file.
      std::ofstream(hosts) << "127.0.0.1 localhost\n127.0.0.1 " << kHiddenHost << "\n";
      // The bind mount happens in a new mount namespace, so the machine's own /etc/hosts stays as
      // it is. The "&&" keeps microsocks from starting if the mount fails.
      socks = std::make_unique<Child>(std::vector<std::string>{"unshare", "--mount", "sh", "-c",
                                                               "mount --bind " + hosts.string() +
                                                                   " /etc/hosts && " + microsocks},
                                      socks_log, socks_port);
    } else {
      socks = std::make_unique<Child>(std::vector<std::string>{"sh", "-c", microsocks}, socks_log,
                                      socks_port);
    }

    graphite_port = freePort();
    graphite = std::make_unique<Child>(
        std::vector<std::string>{CV_DEMO_GRAPHITE_EXE, "--port", std::to_string(graphite_port)},
        pki.dir / "demo-graphite.log", graphite_port);

    tls_port = freePort();
    const auto conf = pki.dir / "stunnel.conf";
    // Running in the foreground keeps stunnel the direct child that ~Child signals. Requiring a
    // certificate and verifying its chain against ca.crt makes it turn down the rogue client
    // certificate in the failure tests.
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
    // stop() makes listen_after_bind return, without which the join would never finish. A thread
    // still joinable at its destruction would terminate the program.
    http.stop();
    http_thread.join();
  }
  // The place where a failed start is noticed, since the constructors above do not report one.
  bool Ready() const {
    return accepting(http_port) && accepting(socks_port) && accepting(tls_port) &&
           accepting(graphite_port);
  }
  // How often the proxy has connected to the HTTP server (or the given host and port) so far.
  size_t ProxiedConnections(std::string_view host = "127.0.0.1", int port = 0) const {
    // The log is read afresh on each call and covers the whole life of the shared proxy, so tests
    // take the count before acting and compare the difference.
    const std::string log = ReadFile(socks_log);
    const std::string needle =
        "connected to " + std::string(host) + ":" + std::to_string(port != 0 ? port : http_port);
    size_t n = 0;
    for (size_t pos = log.find(needle); pos != std::string::npos; pos = log.find(needle, pos + 1))
      ++n;
    return n;
  }
  std::string URL(std::string_view path, int port = 0) const {
    return "http://127.0.0.1:" + std::to_string(port != 0 ? port : http_port) + std::string(path);
  }
  // demo-graphite's base URL under the name only the proxy resolves (when this machine allows).
  std::string HiddenHost() const { return hidden_host_works ? kHiddenHost : "127.0.0.1"; }
  // Port 0 means demo-graphite's own port. The refused-target case passes a port where nothing
  // listens.
  std::string GraphiteURL(int port = 0) const {
    return "http://" + HiddenHost() + ":" + std::to_string(port != 0 ? port : graphite_port);
  }
};

// Set between the environment's SetUp and TearDown. Outside that span stack() would dereference
// null, so static initialisers must not call it.
Stack* g_stack = nullptr;
Stack& stack() {
  return *g_stack;
}

// Starts the chain before the first test and stops its processes after the last.
class StackEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { g_stack = new Stack(); }
  void TearDown() override {
    // Stops the HTTP server through ~Stack and the child processes through its members.
    delete g_stack;
    g_stack = nullptr;
  }
};
// Registration happens during static initialisation, before the tests run. GoogleTest takes
// ownership of the environment, so it is not deleted here.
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

// hostKeys() with some values replaced.
config::ConfigMap hostKeysWith(
    std::initializer_list<std::pair<std::string_view, std::string>> changes) {
  // Works on a fresh copy, so one case's changes cannot reach another. A key that is not there yet
  // is added.
  config::ConfigMap keys = hostKeys();
  for (const auto& [key, value] : changes) keys[std::string(key)] = value;
  return keys;
}

// The host's keys for the plain SOCKS5 port, without certificates.
config::ConfigMap insecureHostKeys() {
  namespace k = config::keys;
  // The address is microsocks itself, with stunnel left out, so no certificate or server name is
  // given.
  return {{std::string(k::kProxyEnabled), "true"},
          {std::string(k::kProxyAllowInsecure), "true"},
          {std::string(k::kProxyAddress), "127.0.0.1:" + std::to_string(stack().socks_port)}};
}

// Joins the two sides that must agree before a proxy is used: Enabled is the data source's wish,
// and ClientCfg is what the host's keys yield. The data source name becomes a metric label, so
// each test passes one of its own.
SocksProxyOptions optionsFrom(const config::ConfigMap& keys, const std::string& datasource) {
  auto host = config::CorvaneCfg(keys).Proxy();
  EXPECT_TRUE(host.has_value());
  SocksProxyOptions o;
  o.Enabled = true;
  o.DatasourceName = datasource;
  o.DatasourceType = "graphite";
  o.Auth = SocksProxyAuth{kUser, kPassword};
  // The EXPECT above does not stop the function, so a failed parse has to be handled before the
  // dereference.
  o.ClientCfg = host ? host->ClientCfg : std::nullopt;
  return o;
}

// Number of dials recorded in this process under the code, the data source and the type
// "graphite". The tests can expect exactly 1 because no other test uses the same data source name.
uint64_t observed(std::string_view code, std::string_view datasource) {
  return metrics::SecureSocksRequestsDuration()
      .WithLabelValues({code, datasource, "graphite"})
      .Snapshot()
      .count;
}

// Unwraps the instrumented dialer to reach the SOCKS dialer inside. A null pointer or another
// dialer type also gives 0, so a 0 means something only after a 1 has been seen for the same
// dialer.
size_t tunnelsOf(const std::shared_ptr<ContextDialer>& dialer) {
  auto* instrumented = dynamic_cast<InstrumentedDialer*>(dialer.get());
  auto* socks =
      instrumented ? dynamic_cast<internal::Socks5Dialer*>(&instrumented->Inner()) : nullptr;
  return socks ? socks->ActiveTunnelsForTest() : 0;
}

// One libcurl handle that dials through `dialer` (directly when null), as the transport does.
class Fetcher {
 public:
  explicit Fetcher(std::shared_ptr<ContextDialer> dialer) : dialer_(std::move(dialer)) {}
  // Closes the pooled connection, and with it the tunnel. The destructor body runs before the
  // members go, so the dialer and the binding still exist while libcurl closes.
  ~Fetcher() { curl_easy_cleanup(easy_); }

  struct Result {
    CURLcode code = CURLE_OK;
    long status = 0;
    // Connections libcurl had to open for this transfer: 1 for a fresh dial, 0 when the pooled one
    // was reused.
    long new_connections = 0;
    std::string body;
    // The dialer's own error, which says more than the CURLcode does.
    std::optional<Error> dial_error;
  };

  Result Get(const std::string& url, int port) {
    Result r;
    // Clears the options of the previous transfer but keeps live connections, which lets a second
    // Get reuse the first one's tunnel. Options must therefore be set after it, and so must the
    // binding.
    curl_easy_reset(easy_);
    curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
    // An empty string turns off libcurl's own proxy handling, including proxy variables in the
    // environment, so that the dialer alone decides the route.
    curl_easy_setopt(easy_, CURLOPT_PROXY, "");
    // Keeps libcurl from using signals for timeouts, which would be unsuitable in a process with
    // several threads.
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_TIMEOUT, 60L);
    // The unary plus turns the lambda into a plain function pointer. curl_easy_setopt is variadic
    // and would otherwise receive the closure object.
    curl_easy_setopt(
        easy_, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* out) {
          static_cast<std::string*>(out)->append(p, s * n);
          return s * n;
        });
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, &r.body);
    if (dialer_) binding_.Install(easy_, dialer_, Context::Background(), "127.0.0.1", port);
    r.code = curl_easy_perform(easy_);
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &r.status);
    curl_easy_getinfo(easy_, CURLINFO_NUM_CONNECTS, &r.new_connections);
    // Taken before Release ends the binding's part in this transfer.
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
  // Static, so a derived suite that declares its own version hides this one and has to call it by
  // name, as PluginThroughProxy does.
  static void SetUpTestSuite() {
    ASSERT_TRUE(stack().Ready()) << "microsocks, stunnel4 or the HTTP server did not start";
  }
};

TEST_F(SocksE2E, RequestsTravelThroughTheTlsProxyAndReuseTheConnection) {
  Client client = New(optionsFrom(hostKeys(), "through"));
  std::shared_ptr<ContextDialer> dialer;
  ASSERT_THAT(client.ConfigureSecureSocksHTTPProxy(dialer), cv::test::Succeeds());
  ASSERT_NE(dialer, nullptr);
  const size_t proxied_before = stack().ProxiedConnections();
  {
    // The braces matter: leaving them destroys the Fetcher, which closes the connection whose
    // tunnel must disappear below.
    Fetcher fetch(dialer);
    auto peer = fetch.Get(stack().URL("/peer"), stack().http_port);
    ASSERT_EQ(peer.code, CURLE_OK)
        << curl_easy_strerror(peer.code) << (peer.dial_error ? " " + peer.dial_error->Text() : "");
    EXPECT_EQ(peer.status, 200);
    EXPECT_EQ(peer.new_connections, 1);
    EXPECT_EQ(tunnelsOf(dialer), 1u);

    // A large answer on the same pooled connection: every byte arrives, in order.
    auto big = fetch.Get(stack().URL("/big"), stack().http_port);
    ASSERT_EQ(big.code, CURLE_OK) << curl_easy_strerror(big.code);
    EXPECT_EQ(big.new_connections, 0) << "the pooled connection is reused";
    // Compared inside EXPECT_TRUE so that a mismatch reports the size and does not print two
    // bodies of 8 MiB.
    EXPECT_TRUE(big.body == stack().big) << "body of " << big.body.size() << " bytes differs";
  }
  // Two requests but one more connection at the proxy, which confirms the reuse from the far side.
  EXPECT_EQ(stack().ProxiedConnections(), proxied_before + 1);
  // "0" is the code label of a successful dial.
  EXPECT_EQ(observed("0", "through"), 1u);
  // libcurl closed its end: the tunnel ends with it.
  for (int i = 0; i < 100 && tunnelsOf(dialer) > 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(tunnelsOf(dialer), 0u);
}

// The cases fail at different stages: stunnel refuses the client certificate, our side refuses the
// server's root, microsocks refuses the password, and the target refuses the connection. The last
// yields code "5", SOCKS5's reply number for a refused connection; the others have no such reply
// and share "socks_unknown_error".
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
  const config::ConfigMap rogue = hostKeysWith(
      {{k::kProxyClientCertVal, pki.rogue_cert}, {k::kProxyClientKeyVal, pki.rogue_key}});
  const config::ConfigMap unknown_root = hostKeysWith({{k::kProxyRootCACertVals, pki.other_ca}});
  const Case cases[] = {
      {"wrong-client-certificate", rogue, kPassword, stack().http_port,
       "remote error: tls: unknown certificate authority", "socks_unknown_error"},
      {"unknown-root", unknown_root, kPassword, stack().http_port,
       "tls: failed to verify certificate: x509: certificate signed by unknown authority",
       "socks_unknown_error"},
      {"wrong-password", hostKeys(), "not-the-password", stack().http_port,
       "username/password authentication failed", "socks_unknown_error"},
      {"refused-target", hostKeys(), kPassword, freePort(), "unknown error connection refused",
       "5"},
  };
  for (const Case& c : cases) {
    // The case name serves as the data source name, so the metric check below sees this case's
    // dial and no other.
    SocksProxyOptions options = optionsFrom(c.keys, c.name);
    // optionsFrom has filled Auth, so the dereference is valid. Cases that are not about the
    // password pass the right one.
    options.Auth->Password = c.password;
    auto dialer = New(options).NewSecureSocksProxyContextDialer();
    ASSERT_THAT(dialer, cv::test::Succeeds()) << c.name;
    Fetcher fetch(*dialer);
    auto r = fetch.Get(stack().URL("/peer", c.target_port), c.target_port);
    // libcurl reports the same code for all four cases, so the cause has to come from dial_error.
    EXPECT_EQ(r.code, CURLE_COULDNT_CONNECT) << c.name;
    ASSERT_TRUE(r.dial_error.has_value()) << c.name;
    EXPECT_THAT(r.dial_error->Text(), HasSubstr(c.text)) << c.name;
    EXPECT_TRUE(errsource::IsDownstreamError(*r.dial_error)) << c.name;
    // Exactly one observation also shows that a failed dial is not repeated.
    EXPECT_EQ(observed(c.code, c.name), 1u) << c.name << ": " << r.dial_error->Text();
  }
}

// This path leaves out stunnel. The user name and password from optionsFrom are still sent, since
// microsocks was started with them.
TEST_F(SocksE2E, AllowInsecureReachesThePlainPortWithoutCertificates) {
  std::shared_ptr<ContextDialer> dialer;
  ASSERT_THAT(
      New(optionsFrom(insecureHostKeys(), "insecure")).ConfigureSecureSocksHTTPProxy(dialer),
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
  // Address and certificates stay in the map, so the missing switch alone must turn the proxy off.
  keys.erase(std::string(config::keys::kProxyEnabled));
  const Client client = New(optionsFrom(keys, "direct"));
  EXPECT_FALSE(client.SecureSocksProxyEnabled());
  std::shared_ptr<ContextDialer> dialer;
  ASSERT_THAT(client.ConfigureSecureSocksHTTPProxy(dialer), cv::test::Succeeds());
  // Success with a null dialer means that the transport connects by itself. Fetcher accordingly
  // skips its binding.
  EXPECT_EQ(dialer, nullptr);
  const size_t proxied_before = stack().ProxiedConnections();
  Fetcher fetch(dialer);
  auto r = fetch.Get(stack().URL("/peer"), stack().http_port);
  ASSERT_EQ(r.code, CURLE_OK) << curl_easy_strerror(r.code);
  EXPECT_EQ(r.body, "127.0.0.1");
  EXPECT_EQ(stack().ProxiedConnections(), proxied_before);
}

// ---- the HTTP client and the plugin, built from data-source settings and the host's keys ----

// The data-source settings of a Graphite data source that asks for the proxy.
httpclient::DataSourceSettingsInput proxiedDataSource(const std::string& name,
                                                      const std::string& url,
                                                      const std::string& password = kPassword) {
  httpclient::DataSourceSettingsInput ds;
  ds.UID = kUser;  // the proxy user name defaults to it
  ds.Name = name;
  ds.Type = "graphite";
  ds.URL = url;
  ds.JSONData = R"({"enableSecureSocksProxy": true})";
  ds.DecryptedSecureJSONData = httpclient::SecretMap{{"secureSocksProxyPassword", password}};
  return ds;
}

// Opening the directory uses a descriptor that is itself listed. It adds the same one to each
// call, so comparisons between calls hold.
size_t openDescriptors() {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                           std::filesystem::directory_iterator()));
}

// An HTTP error status is not treated as a failure here: only errors from Do or from reading the
// body are returned.
Result<std::string> get(httpclient::Client& client, const std::string& url) {
  httpclient::Request req;
  req.url = url;
  auto resp = client.Do(Context::Background(), std::move(req));
  if (!resp) return Unexpected(resp.error());
  std::string body;
  // At most 1 << 20 bytes, 1 MiB, are accepted. The body is closed before the status is looked at,
  // so a failed read closes it too.
  Status st =
      httpclient::ReadAll(Context::Background(), *resp->body, body, 1 << 20, resp->content_length);
  resp->body->Close();
  if (!st) return Unexpected(st.error());
  return body;
}

// Verifies that the client that the Graphite data source builds (its settings, the host's keys in
// the call's context, the provider) sends its requests through the TLS proxy, keeps the proxied
// connection for the next request, and leaves no socket or tunnel behind once it is gone.
TEST_F(SocksE2E, HttpClientFromDataSourceSettingsGoesThroughTheProxy) {
  const std::string render =
      stack().GraphiteURL() + "/render?target=demo.temperature&format=json&from=-1h";
  const size_t proxied_before =
      stack().ProxiedConnections(stack().HiddenHost(), stack().graphite_port);
  {
    // The transports of the process share a few transfer handles, made by the first exchange and
    // kept for later ones; they are not this client's to leave behind.
    auto direct = httpclient::New();
    ASSERT_THAT(direct, cv::test::Succeeds());
    ASSERT_THAT(
        get(**direct, "http://127.0.0.1:" + std::to_string(stack().graphite_port) + "/version"),
        cv::test::Succeeds());
  }
  // Taken after the direct request above, so that the shared handles are already part of the
  // baseline.
  const size_t fds_before = openDescriptors();
  {
    // The host's keys reach the options through the context, the way they come with a call, and
    // not through the data source settings.
    const Context ctx = config::WithCorvaneConfig(
        Context::Background(), std::make_shared<const config::CorvaneCfg>(hostKeys()));
    auto options =
        httpclient::HTTPClientOptions(ctx, proxiedDataSource("client", stack().GraphiteURL()));
    ASSERT_THAT(options, cv::test::Succeeds());
    // Fatal, because without proxy options the requests would go out directly and the rest would
    // test nothing of the proxy.
    ASSERT_TRUE(options->ProxyOptions.has_value());
    options->ConfigureMiddleware = httpclient::ConfigureBasicAuthAfterContextualMiddleware;
    auto client = httpclient::NewProvider().New(*options);
    ASSERT_THAT(client, cv::test::Succeeds());
    // The first round dials through the proxy and the second has to reuse that connection. The
    // count of one more connection after the loop depends on both.
    for (int i = 0; i < 2; ++i) {
      auto body = get(**client, render);
      ASSERT_THAT(body, cv::test::Succeeds()) << "request " << i;
      EXPECT_THAT(*body, HasSubstr(R"("target": "demo.temperature")"));
    }
  }
  EXPECT_EQ(stack().ProxiedConnections(stack().HiddenHost(), stack().graphite_port),
            proxied_before + 1);
  EXPECT_EQ(observed("0", "client"), 1u);
  // The pump's end of the tunnel closes once it sees libcurl's end closed. Other parts of the
  // process may close descriptors of their own meanwhile, so only growth counts as a leak.
  for (int i = 0; i < 100 && openDescriptors() > fds_before; ++i) std::this_thread::sleep_for(20ms);
  // The client and its options went out of scope with the block above; a tunnel or socket they
  // left open would keep the count above the baseline.
  EXPECT_LE(openDescriptors(), fds_before);
}

// The real plugin, started as the host starts it, shared by the tests below; every case uses a
// data source of its own, so that its instance and its metric series are its own.
class PluginThroughProxy : public SocksE2E {
 protected:
  static void SetUpTestSuite() {
    SocksE2E::SetUpTestSuite();
    cvhost::LaunchOptions o;
    o.executable = CV_PLUGIN_EXE;
    o.env["corvane_plugin_type"] = "datasource";
    o.env["PLUGIN_PROTOCOL_VERSIONS"] = "2";
    o.env["PLUGIN_MULTIPLEX_GRPC"] = std::nullopt;
    o.env["PLUGIN_CLIENT_CERT"] = std::nullopt;
    auto p = cvhost::PluginProcess::Start(o);
    ASSERT_TRUE(p.has_value()) << p.error().Text();
    // Ownership moves to a plain static pointer, as the process must outlive this function and
    // serve the whole suite. TearDownTestSuite deletes it.
    process_ = p->release();
    auto h = process_->ReadHandshake();
    ASSERT_TRUE(h.has_value()) << h.error().Text() << process_->Stderr();
    auto c = process_->Connect(*h);
    ASSERT_TRUE(c.has_value()) << c.error().Text();
    // Held through a pointer so that TearDownTestSuite decides when the reference is dropped, not
    // static destruction at program exit.
    channel_ = new std::shared_ptr<grpc::Channel>(*c);
  }
  static void TearDownTestSuite() {
    // The channel goes before the process it is connected to.
    delete channel_;
    channel_ = nullptr;
    delete process_;  // stops the plugin
    process_ = nullptr;
  }

  // Cases fill this by position. {101, name, url} keeps the default JSON and password, while a
  // case that changes the password has to spell out the JSON before it.
  struct DataSource {
    // Differs from case to case, because the UID cannot: Query() sends kUser for every data
    // source, as that is the proxy's user name.
    int64_t id;
    std::string name;
    std::string url;
    std::string json = R"({"enableSecureSocksProxy": true})";
    std::string password = kPassword;
  };

  // Sends one query, "A", with the host's keys and the data source settings in the plugin context,
  // as the host would, and returns the answer to it.
  static pluginv2::DataResponse Query(const config::ConfigMap& host, const DataSource& ds) {
    pluginv2::QueryDataRequest req;
    auto* pc = req.mutable_plugincontext();
    pc->set_orgid(1);
    pc->set_pluginid("graphite");
    for (const auto& [k, v] : host) (*pc->mutable_corvaneconfig())[k] = v;
    auto* settings = pc->mutable_datasourceinstancesettings();
    settings->set_id(ds.id);
    settings->set_uid(kUser);
    settings->set_name(ds.name);
    settings->set_url(ds.url);
    settings->set_jsondata(ds.json);
    settings->set_lastupdatedms(1);
    (*settings->mutable_decryptedsecurejsondata())["secureSocksProxyPassword"] = ds.password;
    // With JSON frames the tests can look for a series name as plain text.
    req.set_format(pluginv2::JSON);
    const int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
    auto* q = req.add_queries();
    q->set_refid("A");
    q->set_json(R"({"target": "demo.temperature"})");
    q->set_maxdatapoints(100);
    q->set_intervalms(60000);
    // The range is the last hour, 3600 * 1000 = 3600000 ms. At one point per 60000 ms that makes
    // about 60 points, below the limit of 100.
    q->mutable_timerange()->set_fromepochms(now_ms - 3600 * 1000);
    q->mutable_timerange()->set_toepochms(now_ms);
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 60s);
    pluginv2::QueryDataResponse resp;
    const grpc::Status st = pluginv2::Data::NewStub(*channel_)->QueryData(&ctx, req, &resp);
    // A failed dial is expected inside the data response and not as a gRPC error, so the call
    // itself has to succeed in the failure cases too.
    EXPECT_TRUE(st.ok()) << st.error_message();
    auto it = resp.responses().find("A");
    // Without an answer for "A" the caller gets an empty response. The result is a copy, since
    // resp ends with this function.
    return it == resp.responses().end() ? pluginv2::DataResponse() : it->second;
  }

  // The plugin's own count of dials with this code label for this data source (-1: no series).
  static int64_t DialsCounted(std::string_view code, std::string_view datasource) {
    // The dials happen in the plugin's process, so observed(), which reads this process's metrics,
    // cannot see them. The count is taken from the Prometheus text the plugin returns.
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 10s);
    pluginv2::CollectMetricsRequest req;
    pluginv2::CollectMetricsResponse resp;
    const grpc::Status st =
        pluginv2::Diagnostics::NewStub(*channel_)->CollectMetrics(&ctx, req, &resp);
    EXPECT_TRUE(st.ok()) << st.error_message();
    std::istringstream lines(resp.metrics().prometheus());
    const std::string code_label = "code=\"" + std::string(code) + "\"";
    // The closing quote makes the name match exactly: "plugin-direct" does not match the series of
    // "plugin-direct-hidden".
    const std::string ds_label = "datasource=\"" + std::string(datasource) + "\"";
    for (std::string line; std::getline(lines, line);) {
      // The labels are looked for one by one, so their order in the line does not matter. For a
      // line ending in "} 1" the text after the last space is "1".
      if (line.starts_with("corvane_secure_socks_requests_duration_count{") &&
          line.find(code_label) != std::string::npos && line.find(ds_label) != std::string::npos &&
          line.find("datasource_type=\"graphite\"") != std::string::npos)
        return std::stoll(line.substr(line.rfind(' ') + 1));
    }
    return -1;
  }

  static inline cvhost::PluginProcess* process_ = nullptr;
  static inline std::shared_ptr<grpc::Channel>* channel_ = nullptr;
};

TEST_F(PluginThroughProxy, GraphiteQueryTravelsThroughTheTlsProxy) {
  ASSERT_TRUE(stack().hidden_host_works)
      << "this machine cannot give microsocks a private /etc/hosts (unshare --mount)";
  const size_t proxied_before = stack().ProxiedConnections(kHiddenHost, stack().graphite_port);
  const auto r = Query(hostKeys(), {101, "plugin-through", stack().GraphiteURL()});
  EXPECT_EQ(r.error(), "");
  EXPECT_EQ(r.status(), 200);
  ASSERT_EQ(r.frames_size(), 1);
  EXPECT_THAT(r.frames(0), HasSubstr("demo.temperature"));
  EXPECT_EQ(stack().ProxiedConnections(kHiddenHost, stack().graphite_port), proxied_before + 1);
  // A single dial in the plugin's metrics agrees with the single new connection in the proxy's
  // log.
  EXPECT_EQ(DialsCounted("0", "plugin-through"), 1);
}

TEST_F(PluginThroughProxy, FailedDialsAreDownstreamErrorsWithTheirCode) {
  const Pki& pki = Pki::Get();
  namespace k = config::keys;
  const config::ConfigMap rogue = hostKeysWith(
      {{k::kProxyClientCertVal, pki.rogue_cert}, {k::kProxyClientKeyVal, pki.rogue_key}});
  const config::ConfigMap unknown_root = hostKeysWith({{k::kProxyRootCACertVals, pki.other_ca}});
  struct Case {
    config::ConfigMap host;
    DataSource ds;
    std::string text;
    std::string code;
  };
  // The same four failures as for the bare dialer, now checked for their text, source and code
  // after passing through the plugin's HTTP client and query handling.
  const Case cases[] = {
      {rogue,
       {111, "plugin-rogue-cert", stack().GraphiteURL()},
       "remote error: tls: unknown certificate authority",
       "socks_unknown_error"},
      {unknown_root,
       {112, "plugin-unknown-root", stack().GraphiteURL()},
       "tls: failed to verify certificate: x509: certificate signed by unknown authority",
       "socks_unknown_error"},
      {hostKeys(),
       {113, "plugin-wrong-password", stack().GraphiteURL(), R"({"enableSecureSocksProxy": true})",
        "nope"},
       "username/password authentication failed",
       "socks_unknown_error"},
      {hostKeys(),
       {114, "plugin-refused", stack().GraphiteURL(freePort())},
       "unknown error connection refused",
       "5"},
  };
  for (const Case& c : cases) {
    const auto r = Query(c.host, c.ds);
    EXPECT_THAT(r.error(), HasSubstr(c.text)) << c.ds.name;
    // Marks the failure as the fault of what lies beyond the plugin and not of the plugin.
    EXPECT_EQ(r.errorsource(), "downstream") << c.ds.name << ": " << r.error();
    EXPECT_EQ(r.frames_size(), 0) << c.ds.name;
    // One query, one counted dial: a retry inside the plugin would raise this to 2.
    EXPECT_EQ(DialsCounted(c.code, c.ds.name), 1) << c.ds.name << ": " << r.error();
  }
}

TEST_F(PluginThroughProxy, AllowInsecureReachesThePlainPortWithoutCertificates) {
  // The host string must be the one the URL uses, since microsocks logs the name it was asked for.
  // HiddenHost() gives the matching one whether or not the private name works.
  const size_t proxied_before =
      stack().ProxiedConnections(stack().HiddenHost(), stack().graphite_port);
  const auto r = Query(insecureHostKeys(), {121, "plugin-insecure", stack().GraphiteURL()});
  EXPECT_EQ(r.error(), "");
  EXPECT_EQ(r.frames_size(), 1);
  EXPECT_EQ(stack().ProxiedConnections(stack().HiddenHost(), stack().graphite_port),
            proxied_before + 1);
  EXPECT_EQ(DialsCounted("0", "plugin-insecure"), 1);
}

// enableSecureSocksProxy is set, but the host's keys do not switch the proxy on: the data source
// dials directly, so only the address everyone can reach works.
TEST_F(PluginThroughProxy, HostWithoutTheProxyMeansDirectDials) {
  config::ConfigMap host = hostKeys();
  host.erase(std::string(config::keys::kProxyEnabled));
  // The query below uses the address, so the address is what the log would show if the request
  // went through the proxy after all.
  const size_t proxied_before = stack().ProxiedConnections("127.0.0.1", stack().graphite_port);
  const std::string direct = "http://127.0.0.1:" + std::to_string(stack().graphite_port);
  const auto r = Query(host, {131, "plugin-direct", direct});
  EXPECT_EQ(r.error(), "");
  EXPECT_EQ(r.frames_size(), 1);
  EXPECT_EQ(stack().ProxiedConnections("127.0.0.1", stack().graphite_port), proxied_before);
  // -1 means that no series exists, which is stronger than a count of 0: no dial of this data
  // source was ever recorded.
  EXPECT_EQ(DialsCounted("0", "plugin-direct"), -1);
  if (stack().hidden_host_works) {
    const auto hidden = Query(host, {132, "plugin-direct-hidden", stack().GraphiteURL()});
    // The plugin has to resolve the name itself on a direct dial, and the machine's own hosts file
    // does not know it.
    EXPECT_THAT(hidden.error(), HasSubstr("no such host"));
  }
}

}  // namespace
}  // namespace cv::proxy
