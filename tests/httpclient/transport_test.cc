// The client against real local servers: plain HTTP and HTTPS with certificates made at test
// time, a real forward proxy, and raw-socket peers that misbehave.
#include <chrono>
#include <filesystem>
#include <httplib.h>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "errsource/errsource.h"
#include "httpclient/client.h"
#include "httpclient/middleware.h"
#include "proxy/net_internal.h"
#include "support/child_http_server.h"
#include "support/matchers.h"
#include "support/test_servers.h"

namespace cv::httpclient {
namespace {

using namespace std::chrono_literals;
using cv::test::FailsWith;
using cv::test::FailsWithKind;
using cv::test::Succeeds;
using test::RawServer;
using test::TestPki;
using ::testing::HasSubstr;
using ::testing::StartsWith;

Options bareOptions(std::chrono::nanoseconds timeout = 5s) {
  Options o;
  o.Timeouts = DefaultTimeoutOptions();
  o.Timeouts->Timeout = timeout;
  o.Middlewares = MiddlewareList{};
  return o;
}

ClientPtr newClient(Options o) {
  auto c = New(std::move(o));
  if (!c) ADD_FAILURE() << c.error().Text();
  return c ? *c : nullptr;
}

Result<std::string> fetch(Client& c, std::string url, const Context& ctx = Context::Background()) {
  Request req;
  req.url = std::move(url);
  auto resp = c.Do(ctx, std::move(req));
  if (!resp) return Unexpected(resp.error());
  std::string body;
  Status st = ReadAll(ctx, *resp->body, body, 1 << 20, resp->content_length);
  resp->body->Close();
  if (!st) return Unexpected(st.error());
  return body;
}

// A cpp-httplib server on its own thread; `Seen` records what arrived.
class TestServer {
 public:
  struct Seen {
    std::string method, body, host, via, user_agent, authorization, accept, content_type, expect;
    int remote_port = 0;
  };
  explicit TestServer(std::unique_ptr<httplib::Server> server = std::make_unique<httplib::Server>())
      : server_(std::move(server)) {
    auto record = [this](const httplib::Request& req) {
      std::lock_guard lock(mu_);
      Seen s{req.method,
             req.body,
             req.get_header_value("Host"),
             req.get_header_value("Via"),
             req.get_header_value("User-Agent"),
             req.get_header_value("Authorization"),
             req.get_header_value("Accept"),
             req.get_header_value("Content-Type"),
             req.get_header_value("Expect"),
             req.remote_port};
      seen_.push_back(s);
    };
    server_->Get("/hello", [record](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.set_content("hello", "text/plain");
    });
    auto echo = [record](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.set_content(req.body, "text/plain");
    };
    server_->Post("/echo", echo);
    server_->Put("/echo", echo);
    server_->Get(R"(/redirect/(\d+))",
                 [record](const httplib::Request& req, httplib::Response& res) {
                   record(req);
                   const int n = std::stoi(req.matches[1]);
                   res.set_redirect(n == 0 ? "/hello" : "/redirect/" + std::to_string(n - 1), 302);
                 });
    server_->Get("/to-other-host",
                 [this, record](const httplib::Request& req, httplib::Response& res) {
                   record(req);
                   res.set_redirect("http://localhost:" + std::to_string(port_) + "/hello", 302);
                 });
    server_->set_keep_alive_max_count(1000);
    server_->set_tcp_nodelay(true);
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(1ms);
  }
  ~TestServer() {
    server_->stop();
    thread_.join();
  }
  int port() const { return port_; }
  std::string url(std::string_view path, std::string_view scheme = "http",
                  std::string_view host = "127.0.0.1") const {
    return std::string(scheme) + "://" + std::string(host) + ":" + std::to_string(port_) +
           std::string(path);
  }
  std::vector<Seen> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<Seen> seen_;
};

// Verifies that sequential requests of one client share one pooled connection.
TEST(Transport, ReusesOneConnectionForSequentialRequests) {
  TestServer server;
  auto client = newClient(bareOptions());
  for (int i = 0; i < 20; ++i) ASSERT_THAT(fetch(*client, server.url("/hello")), Succeeds("hello"));
  std::set<int> ports;
  for (const auto& s : server.seen()) ports.insert(s.remote_port);
  EXPECT_EQ(server.seen().size(), 20u);
  EXPECT_EQ(ports.size(), 1u);
}

// Verifies that connections handed back together by one thread all stay pooled up to the idle
// limit per host, however the pool spreads them internally, and serve the next burst.
TEST(Transport, KeepsEveryIdleConnectionUpToTheLimitPerHost) {
  TestServer server;
  Options o = bareOptions();
  o.Timeouts->MaxIdleConnsPerHost = 8;
  auto client = newClient(o);
  const Context ctx = Context::Background();
  for (int burst = 0; burst < 2; ++burst) {
    std::vector<Response> open;
    for (int i = 0; i < 8; ++i) {
      Request req;
      req.url = server.url("/hello");
      auto resp = client->Do(ctx, std::move(req));
      ASSERT_TRUE(resp) << resp.error().Text();
      open.push_back(std::move(*resp));
    }
    for (Response& resp : open) {
      std::string body;
      ASSERT_TRUE(ReadAll(ctx, *resp.body, body, 1 << 20, resp.content_length));
      resp.body->Close();
    }
  }
  std::set<int> ports;
  for (const auto& s : server.seen()) ports.insert(s.remote_port);
  EXPECT_EQ(server.seen().size(), 16u);
  EXPECT_EQ(ports.size(), 8u);
}

// Polls `done` for up to `limit`; what is checked is the state reached, not how fast.
template <class Pred>
bool eventually(Pred done, std::chrono::milliseconds limit = 10s) {
  for (const auto end = std::chrono::steady_clock::now() + limit;
       std::chrono::steady_clock::now() < end;) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

// Verifies that an idle connection holds one descriptor, that idle connections close once their
// time-out has passed although their clients are not used again, and that a client that goes
// closes its connections at once.
TEST(Transport, IdleConnectionsHoldOneDescriptorAndCloseOnTheirTimeout) {
  cv::test::ChildHttpServer server;
  // What the process keeps beyond any one client is made by its first exchange.
  ASSERT_THAT(fetch(*newClient(bareOptions()), server.url()), Succeeds("hello"));
  const int start = cv::test::OpenDescriptors();

  Options short_idle = bareOptions();
  short_idle.Timeouts->IdleConnTimeout = 300ms;
  std::vector<ClientPtr> data_sources;
  for (int i = 0; i < 4; ++i) {
    data_sources.push_back(newClient(short_idle));
    ASSERT_THAT(fetch(*data_sources.back(), server.url()), Succeeds("hello"));
  }
  EXPECT_EQ(cv::test::OpenDescriptors(), start + 4);
  EXPECT_TRUE(eventually([&] { return cv::test::OpenDescriptors() == start; }))
      << cv::test::OpenDescriptors() - start << " descriptors left";
  // A client whose connection was closed for being idle opens a new one.
  ASSERT_THAT(fetch(*data_sources.front(), server.url()), Succeeds("hello"));

  auto long_idle = newClient(bareOptions());
  ASSERT_THAT(fetch(*long_idle, server.url()), Succeeds("hello"));
  const int with_long_idle = cv::test::OpenDescriptors();
  long_idle.reset();
  EXPECT_EQ(cv::test::OpenDescriptors(), with_long_idle - 1);
}

// Verifies the idle limits over the whole pool, however it spreads connections internally: per
// host (0 means the transport's default of 2) and in all.
TEST(Transport, IdleLimitsHoldForThePoolAsAWhole) {
  struct Case {
    int64_t per_host, total;
    std::vector<std::string> hosts;
    int open_per_host;
    int want_idle;
  };
  const std::vector<Case> cases = {
      {0, 100, {"127.0.0.1"}, 6, 2},
      {3, 100, {"127.0.0.1"}, 6, 3},
      {8, 5, {"127.0.0.1", "localhost"}, 4, 5},
      {8, 0, {"127.0.0.1", "localhost"}, 4, 8},
  };
  for (const Case& c : cases) {
    cv::test::ChildHttpServer server;
    Options o = bareOptions();
    o.Timeouts->MaxIdleConnsPerHost = c.per_host;
    o.Timeouts->MaxIdleConns = c.total;
    auto client = newClient(o);
    const Context ctx = Context::Background();
    std::vector<Response> open;
    for (const std::string& host : c.hosts) {
      for (int i = 0; i < c.open_per_host; ++i) {
        Request req;
        req.url = server.url("/hello", host);
        auto resp = client->Do(ctx, std::move(req));
        ASSERT_TRUE(resp) << resp.error().Text();
        open.push_back(std::move(*resp));
      }
    }
    EXPECT_EQ(server.connections(), c.open_per_host * static_cast<int>(c.hosts.size()));
    for (Response& resp : open) {
      std::string body;
      ASSERT_TRUE(ReadAll(ctx, *resp.body, body, 1 << 20, resp.content_length));
      resp.body->Close();
    }
    EXPECT_EQ(server.connections(), c.want_idle)
        << "per host " << c.per_host << ", in all " << c.total << ", hosts " << c.hosts.size();
  }
}

// Verifies that a pooled connection's next exchange sends its own method and body, not those of
// the one before.
TEST(Transport, MethodsDoNotCarryOverOnAReusedConnection) {
  TestServer server;
  auto client = newClient(bareOptions());
  struct Case {
    std::string method, path, body, want;
  };
  const Case cases[] = {{"HEAD", "/hello", "", ""},     {"POST", "/echo", "a=1", "a=1"},
                        {"GET", "/hello", "", "hello"}, {"HEAD", "/hello", "", ""},
                        {"PUT", "/echo", "b=2", "b=2"}, {"", "/hello", "", "hello"}};
  for (const Case& c : cases) {
    Request req;
    req.method = c.method;
    req.url = server.url(c.path);
    req.body = c.body;
    auto resp = client->Do(Context::Background(), std::move(req));
    ASSERT_THAT(resp, Succeeds()) << c.method;
    std::string body;
    ASSERT_THAT(ReadAll(Context::Background(), *resp->body, body, 100), Succeeds()) << c.method;
    resp->body->Close();
    EXPECT_EQ(body, c.want) << c.method;
  }
  const auto seen = server.seen();
  ASSERT_EQ(seen.size(), std::size(cases));
  std::set<int> ports;
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].method, cases[i].method.empty() ? "GET" : cases[i].method);
    EXPECT_EQ(seen[i].body, cases[i].body);
    ports.insert(seen[i].remote_port);
  }
  EXPECT_EQ(ports.size(), 1u);
}

// Verifies what goes on the wire: method, body, the Host override, and none of libcurl's own
// default headers, which give way to the caller's own.
TEST(Transport, SendsTheRequestAsGiven) {
  TestServer server;
  auto client = newClient(bareOptions());
  struct Case {
    std::string accept, content_type;
  };
  const Case cases[] = {{"", ""}, {"application/json", "application/x-www-form-urlencoded"}};
  for (const Case& c : cases) {
    Request req;
    req.method = "POST";
    req.url = server.url("/echo");
    req.body = "target=a.b";
    req.host = "graphite.example";
    if (!c.accept.empty()) req.header.Set("Accept", c.accept);
    if (!c.content_type.empty()) req.header.Set("Content-Type", c.content_type);
    auto resp = client->Do(Context::Background(), std::move(req));
    ASSERT_THAT(resp, Succeeds());
    EXPECT_EQ(resp->status_code, 200);
    EXPECT_EQ(resp->status, "200 OK");
    EXPECT_EQ(resp->header.Get("content-type"), "text/plain");
    EXPECT_EQ(resp->content_length, 10);
    std::string body;
    ASSERT_THAT(ReadAll(Context::Background(), *resp->body, body, 100), Succeeds());
    EXPECT_EQ(body, "target=a.b");
  }
  const auto seen = server.seen();
  ASSERT_EQ(seen.size(), std::size(cases));
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].method, "POST");
    EXPECT_EQ(seen[i].host, "graphite.example");
    EXPECT_EQ(seen[i].accept, cases[i].accept);
    EXPECT_EQ(seen[i].content_type, cases[i].content_type);
    EXPECT_EQ(seen[i].expect, "");
  }
}

// Verifies that a header value cannot smuggle a header of its own onto the wire.
TEST(Transport, RefusesHeaderValuesWithLineBreaks) {
  TestServer server;
  auto client = newClient(bareOptions());
  Request req;
  req.url = server.url("/hello");
  req.header.Set("X-Corvane-Org-Id", "1\r\nX-Evil: yes");
  EXPECT_THAT(
      client->Do(Context::Background(), std::move(req)),
      FailsWith(HasSubstr("net/http: invalid header field value for \"X-Corvane-Org-Id\"")));
  EXPECT_TRUE(server.seen().empty());
}

// Values are checked eight bytes at a time: a control byte is refused wherever it sits in values
// of every length up to three words, while tabs and bytes from 0x80 up pass to the server.
TEST(Transport, ChecksEveryByteOfHeaderValues) {
  TestServer server;
  auto client = newClient(bareOptions());
  for (const char bad : {'\n', '\r', '\0', '\x1f', '\x7f'}) {
    for (size_t len = 1; len <= 24; ++len) {
      for (size_t at = 0; at < len; ++at) {
        Request req;
        req.url = server.url("/hello");
        std::string value(len, 'v');
        value[at] = bad;
        req.header.Set("X-Value", value);
        EXPECT_THAT(client->Do(Context::Background(), std::move(req)),
                    FailsWith(HasSubstr("invalid header field value for \"X-Value\"")))
            << "byte " << int(bad) << " at " << at << " of " << len;
      }
    }
  }
  EXPECT_TRUE(server.seen().empty());

  const std::string agent = "agent\twith tab, caf\xc3\xa9 and \xff byte";
  Request req;
  req.url = server.url("/hello");
  req.header.Set("User-Agent", agent);
  auto resp = client->Do(Context::Background(), std::move(req));
  ASSERT_THAT(resp, Succeeds());
  resp->body->Close();
  ASSERT_EQ(server.seen().size(), 1u);
  EXPECT_EQ(server.seen()[0].user_agent, agent);
}

// A host name longer than the pool key's inline room still finds its own pool, and fails as an
// unresolvable name does.
TEST(Transport, LongHostNamesFailAsUnresolvable) {
  auto client = newClient(bareOptions());
  std::string host;
  for (int i = 0; i < 5; ++i) host += std::string(60, static_cast<char>('a' + i)) + ".";
  host += "invalid";
  for (int attempt = 0; attempt < 2; ++attempt) {
    Request req;
    req.url = "http://" + host + ":8080/render";
    EXPECT_THAT(client->Do(Context::Background(), std::move(req)),
                FailsWith(HasSubstr("no such host")));
  }
}

TEST(Transport, FollowsRedirectsUpToTen) {
  TestServer server;
  auto client = newClient(bareOptions());
  EXPECT_THAT(fetch(*client, server.url("/redirect/9")), Succeeds("hello"));
  EXPECT_THAT(fetch(*client, server.url("/redirect/10")),
              FailsWith("Get \"" + server.url("/redirect/0") + "\": stopped after 10 redirects"));
  // Credentials stay with the host they were given for.
  Request req;
  req.url = server.url("/to-other-host");
  req.header.Set("Authorization", "Bearer secret");
  auto resp = client->Do(Context::Background(), std::move(req));
  ASSERT_THAT(resp, Succeeds());
  resp->body->Close();
  const auto seen = server.seen();
  EXPECT_EQ(seen.back().authorization, "");
  EXPECT_EQ(seen[seen.size() - 2].authorization, "Bearer secret");
}

// A peer that accepts the connection and never answers.
TEST(Hostile, SilentServerHitsTheClientTimeout) {
  RawServer server([](int fd) {
    RawServer::readHead(fd);
    RawServer::waitClosed(fd);
  });
  auto client = newClient(bareOptions(300ms));
  const auto start = std::chrono::steady_clock::now();
  auto body = fetch(*client, server.url());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
  EXPECT_THAT(
      body,
      FailsWith("Get \"" + server.url() +
                "\": context deadline exceeded (Client.Timeout exceeded while awaiting headers)"));
  ASSERT_FALSE(body);
  EXPECT_TRUE(errsource::IsDownstreamHTTPError(body.error()));
}

// A peer that sends its headers and then stalls: the overall limit still covers the body.
TEST(Hostile, StallAfterHeadersHitsTheClientTimeoutWhileReading) {
  RawServer server([](int fd) {
    RawServer::readHead(fd);
    RawServer::sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc");
    RawServer::waitClosed(fd);
  });
  auto client = newClient(bareOptions(400ms));
  const auto start = std::chrono::steady_clock::now();
  auto body = fetch(*client, server.url());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
  EXPECT_THAT(
      body,
      FailsWith(
          "context deadline exceeded (Client.Timeout or context cancellation while reading body)"));
}

// An endless body: the reader's cap holds and memory stays at the cap.
TEST(Hostile, EndlessBodyStopsAtTheCallersCap) {
  RawServer server([](int fd) {
    RawServer::readHead(fd);
    RawServer::sendAll(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    const std::string chunk = "4000\r\n" + std::string(0x4000, 'x') + "\r\n";
    while (RawServer::sendAll(fd, chunk)) {
    }
  });
  auto client = newClient(bareOptions());
  Request req;
  req.url = server.url();
  auto resp = client->Do(Context::Background(), std::move(req));
  ASSERT_THAT(resp, Succeeds());
  std::string body;
  EXPECT_THAT(ReadAll(Context::Background(), *resp->body, body, 3 << 20, -1, 64),
              FailsWithKind<BodyTooLargeError>());
  EXPECT_EQ(body.size(), size_t{3} << 20);
  EXPECT_LT(body.capacity(), size_t{8} << 20);
}

// Verifies the typed errors of broken exchanges, and that each counts as the server's fault.
TEST(Hostile, BrokenExchangesGiveTypedDownstreamErrors) {
  RawServer mid_body([](int fd) {
    RawServer::readHead(fd);
    RawServer::sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789");
  });
  auto client = newClient(bareOptions());
  EXPECT_THAT(fetch(*client, mid_body.url()), FailsWith("unexpected EOF"));

  RawServer hang_up([](int fd) { RawServer::readHead(fd); });
  auto eof = fetch(*client, hang_up.url());
  EXPECT_THAT(eof, FailsWith("Get \"" + hang_up.url() + "\": EOF"));

  const int closed_port = test::freePort();
  const std::string refused_url = "http://127.0.0.1:" + std::to_string(closed_port) + "/";
  auto refused = fetch(*client, refused_url);
  EXPECT_THAT(refused, FailsWith("Get \"" + refused_url + "\": dial tcp 127.0.0.1:" +
                                 std::to_string(closed_port) + ": connect: connection refused"));

  auto unknown = fetch(*client, "http://no-such-host.invalid/");
  EXPECT_THAT(unknown, FailsWithKind<DnsError>());

  for (const auto* r : {&eof, &refused, &unknown}) {
    ASSERT_FALSE(*r);
    EXPECT_TRUE(errsource::IsDownstreamHTTPError(r->error())) << r->error().Text();
  }
}

// Verifies that cancelling the call's context ends a waiting exchange within 100 ms.
TEST(Hostile, CancellationEndsTheExchangeQuickly) {
  RawServer server([](int fd) {
    RawServer::readHead(fd);
    RawServer::waitClosed(fd);
  });
  auto client = newClient(bareOptions(10s));
  auto [ctx, cancel] = Context::Background().WithCancel();
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(200ms);
    cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  auto body = fetch(*client, server.url(), ctx);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  canceller.join();
  EXPECT_THAT(body, FailsWith("Get \"" + server.url() + "\": context canceled"));
  EXPECT_LT(elapsed, 300ms + 100ms);
}

// ---- TLS ----

struct TlsServerConfig {
  bool require_client_cert = false;
  uint16_t max_version = 0;
};

std::unique_ptr<httplib::Server> newTlsServer(TlsServerConfig cfg) {
  const TestPki& pki = TestPki::Get();
  return std::make_unique<httplib::SSLServer>([&pki, cfg](SSL_CTX& ctx) {
    SSL_CTX_use_certificate_chain_file(&ctx, (pki.dir / "server.crt").c_str());
    SSL_CTX_use_PrivateKey_file(&ctx, (pki.dir / "server.key").c_str(), SSL_FILETYPE_PEM);
    if (cfg.max_version != 0) SSL_CTX_set_max_proto_version(&ctx, cfg.max_version);
    if (cfg.require_client_cert) {
      SSL_CTX_load_verify_locations(&ctx, (pki.dir / "ca.crt").c_str(), nullptr);
      SSL_CTX_set_verify(&ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    }
    return true;
  });
}

Options tlsOptions(TLSOptions tls) {
  Options o = bareOptions();
  o.TLS = std::move(tls);
  return o;
}

// TLS options from field assignments, e.g. tlsWith([](TLSOptions& t) { t.ServerName = "x"; }).
template <class F>
Options tlsWith(F set) {
  TLSOptions t;
  set(t);
  return tlsOptions(std::move(t));
}
Options withCA(const std::string& ca) {
  return tlsWith([&](TLSOptions& t) { t.CACertificate = ca; });
}

TEST(Tls, VerifiesAgainstTheConfiguredPoolOnly) {
  TestServer server(newTlsServer({}));
  const TestPki& pki = TestPki::Get();
  const std::string url = server.url("/hello", "https", "localhost");

  EXPECT_THAT(fetch(*newClient(withCA(pki.ca)), url), Succeeds("hello"));
  for (const std::string& ca : {std::string(), pki.other_ca}) {
    auto body = fetch(*newClient(withCA(ca)), url);
    ASSERT_THAT(body, FailsWithKind<TlsVerifyError>());
    EXPECT_EQ(As<TlsVerifyError>(body.error())->reason, TlsVerifyError::Reason::UnknownAuthority);
    EXPECT_THAT(body, FailsWith(HasSubstr("x509: certificate signed by unknown authority")));
    EXPECT_TRUE(errsource::IsDownstreamHTTPError(body.error()));
  }
  EXPECT_THAT(fetch(*newClient(tlsWith([](TLSOptions& t) { t.InsecureSkipVerify = true; })), url),
              Succeeds("hello"));
}

// The certificate names graphite.internal and localhost, not 127.0.0.1.
TEST(Tls, ChecksTheNameAndHonoursTheServerName) {
  TestServer server(newTlsServer({}));
  const TestPki& pki = TestPki::Get();
  const std::string by_ip = server.url("/hello", "https");
  auto mismatch = fetch(*newClient(withCA(pki.ca)), by_ip);
  ASSERT_THAT(mismatch, FailsWithKind<TlsVerifyError>());
  EXPECT_THAT(mismatch, FailsWith(HasSubstr("x509: certificate is not valid for 127.0.0.1")));
  EXPECT_EQ(As<TlsVerifyError>(mismatch.error())->reason, TlsVerifyError::Reason::HostnameMismatch);
  EXPECT_THAT(fetch(*newClient(tlsWith([&](TLSOptions& t) {
                t.CACertificate = pki.ca;
                t.ServerName = "graphite.internal";
              })),
                    by_ip),
              Succeeds("hello"));
  EXPECT_THAT(fetch(*newClient(tlsWith([&](TLSOptions& t) {
                t.CACertificate = pki.ca;
                t.ServerName = "other.internal";
              })),
                    by_ip),
              FailsWithKind<TlsVerifyError>());
}

TEST(Tls, PresentsTheClientCertificate) {
  TestServer server(newTlsServer({.require_client_cert = true}));
  const TestPki& pki = TestPki::Get();
  const std::string url = server.url("/hello", "https", "localhost");
  EXPECT_THAT(fetch(*newClient(tlsWith([&](TLSOptions& t) {
                t.CACertificate = pki.ca;
                t.ClientCertificate = pki.client_cert;
                t.ClientKey = pki.client_key;
              })),
                    url),
              Succeeds("hello"));
  auto refused = fetch(*newClient(withCA(pki.ca)), url);
  EXPECT_FALSE(refused.has_value());
  EXPECT_TRUE(server.seen().size() == 1);
}

TEST(Tls, ForcedTls13NegotiatesTls13AndRefusesOlderServers) {
  const TestPki& pki = TestPki::Get();
  const auto tls13 = [&] {
    return tlsWith([&](TLSOptions& t) {
      t.CACertificate = pki.ca;
      t.MinVersion = t.MaxVersion = kTLSVersion13;
    });
  };
  TestServer modern(newTlsServer({}));
  Request req;
  req.url = modern.url("/hello", "https", "localhost");
  auto resp = newClient(tls13())->Do(Context::Background(), std::move(req));
  ASSERT_THAT(resp, Succeeds());
  EXPECT_EQ(resp->tls_version, kTLSVersion13);

  TestServer old(newTlsServer({.max_version = TLS1_2_VERSION}));
  EXPECT_FALSE(fetch(*newClient(tls13()), old.url("/hello", "https", "localhost")).has_value());
  EXPECT_THAT(fetch(*newClient(withCA(pki.ca)), old.url("/hello", "https", "localhost")),
              Succeeds("hello"));
}

// A TLS peer on a raw socket that waits `delay` before it answers the client hello, then serves
// one request with "hello".
void slowTlsPeer(int fd, std::chrono::milliseconds delay, const std::atomic<bool>& stopping) {
  for (auto waited = 0ms; waited < delay && !stopping; waited += 10ms)
    std::this_thread::sleep_for(10ms);
  const TestPki& pki = TestPki::Get();
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate_chain_file(ctx, (pki.dir / "server.crt").c_str());
  SSL_CTX_use_PrivateKey_file(ctx, (pki.dir / "server.key").c_str(), SSL_FILETYPE_PEM);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) == 1) {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      const int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
    }
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
    SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
    SSL_shutdown(ssl);
  }
  SSL_free(ssl);
  SSL_CTX_free(ctx);
}

Options handshakeOptions(std::chrono::nanoseconds dial, std::chrono::nanoseconds handshake) {
  Options o = withCA(TestPki::Get().ca);
  o.Timeouts->Timeout = 30s;
  o.Timeouts->DialTimeout = dial;
  o.Timeouts->TLSHandshakeTimeout = handshake;
  return o;
}

// Verifies that the TLS handshake has its own time limit, apart from the dial's: a peer that never
// answers the client hello fails as a handshake time-out, not at the longer dial limit, and a slow
// handshake within its limit succeeds under a shorter dial limit.
TEST(Tls, HandshakeHasItsOwnTimeLimit) {
  RawServer silent([](int fd) { RawServer::waitClosed(fd); });
  const std::string silent_url = "https://localhost:" + std::to_string(silent.port()) + "/hello";
  const auto start = std::chrono::steady_clock::now();
  auto timed_out = fetch(*newClient(handshakeOptions(10s, 300ms)), silent_url);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_THAT(timed_out, FailsWith("Get \"" + silent_url + "\": net/http: TLS handshake timeout"));
  ASSERT_FALSE(timed_out);
  EXPECT_TRUE(timed_out.error().Kind().Timeout());

  RawServer slow([&](int fd) { slowTlsPeer(fd, 2s, slow.stopping()); });
  EXPECT_THAT(fetch(*newClient(handshakeOptions(1s, 10s)),
                    "https://localhost:" + std::to_string(slow.port()) + "/hello"),
              Succeeds("hello"));
}

TEST(Tls, BadMaterialFailsTheBuild) {
  const TestPki& pki = TestPki::Get();
  EXPECT_THAT(New(withCA("not a certificate")),
              FailsWith("failed to parse TLS CA PEM certificate"));
  EXPECT_THAT(New(tlsWith([&](TLSOptions& t) {
                t.ClientCertificate = pki.client_cert;
                t.ClientKey = pki.server_key;
              })),
              FailsWith("tls: private key does not match public key"));
  EXPECT_THAT(New(tlsWith([&](TLSOptions& t) {
                t.ClientCertificate = "x";
                t.ClientKey = pki.client_key;
              })),
              FailsWith("tls: failed to find any PEM data in certificate input"));
}

// ---- Proxy from the environment ----

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() { ::unsetenv(name_); }

 private:
  const char* name_;
};

// The machine's own name: not a loopback literal, so the proxy is used, and tinyproxy can reach
// the test server through it.
std::string machineName() {
  char name[256] = {};
  ::gethostname(name, sizeof name - 1);
  return name;
}

TEST(Proxy, UsesHttpProxyAndHonoursNoProxy) {
  const std::string host = machineName();
  if (host.empty() || host == "localhost" || ::gethostbyname(host.c_str()) == nullptr)
    GTEST_SKIP() << "the machine's name does not resolve";
  test::TinyProxy proxy;
  ASSERT_TRUE(proxy.accepting()) << "tinyproxy did not start";
  TestServer server;
  // The server listens on 127.0.0.1; the name must lead there for this test.
  const std::string url = server.url("/hello", "http", host);
  {
    ScopedEnv env("HTTP_PROXY", "127.0.0.1:" + std::to_string(proxy.port()));
    auto via_proxy = fetch(*newClient(bareOptions()), url);
    if (!via_proxy && via_proxy.error().Text().find("Bad Gateway") != std::string::npos)
      GTEST_SKIP() << "tinyproxy cannot reach " << host;
    ASSERT_THAT(via_proxy, Succeeds("hello"));
    ASSERT_EQ(server.seen().size(), 1u);
    EXPECT_THAT(server.seen()[0].via, HasSubstr("tinyproxy"));
    ScopedEnv no_proxy("NO_PROXY", "example.com, " + host);
    ASSERT_THAT(fetch(*newClient(bareOptions()), url), Succeeds("hello"));
    EXPECT_EQ(server.seen()[1].via, "");
  }
}

// ---- Connections opened by a dialer ----

// Dials every address at the local test server, as a proxy that knows names we do not would, and
// records what it was asked for and under which request.
class LoopbackDialer final : public ContextDialer {
 public:
  struct RequestTag {
    using Type = std::string;
  };
  explicit LoopbackDialer(int port, std::optional<Error> fail = std::nullopt,
                          std::chrono::milliseconds delay = 0ms)
      : port_(port), fail_(std::move(fail)), delay_(delay) {}
  Result<int> DialContext(const Context& ctx, std::string_view network,
                          std::string_view address) override {
    {
      std::lock_guard lock(mu_);
      const std::string* tag = ctx.Value<RequestTag>();
      dials_.push_back(std::string(network) + " " + std::string(address) + " " +
                       (tag ? *tag : "-"));
    }
    std::this_thread::sleep_for(delay_);
    if (fail_) return Unexpected(*fail_);
    auto fd =
        proxy::internal::ConnectTCP("127.0.0.1:" + std::to_string(port_), 30s, {ctx, std::nullopt});
    if (!fd) return Unexpected(fd.error());
    if (Status st = proxy::internal::SetBlocking(fd->get(), true); !st)
      return Unexpected(st.error());
    return fd->release();
  }
  std::vector<std::string> dials() const {
    std::lock_guard lock(mu_);
    return dials_;
  }

 private:
  const int port_;
  const std::optional<Error> fail_;
  const std::chrono::milliseconds delay_;
  mutable std::mutex mu_;
  std::vector<std::string> dials_;
};

Options withDialer(std::shared_ptr<ContextDialer> dialer) {
  Options o = bareOptions();
  o.ConfigureTransport = [dialer](const Options&, TransportSettings& s) {
    s.Dialer = dialer;
  };
  return o;
}

size_t openDescriptors() {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                           std::filesystem::directory_iterator()));
}

// Verifies that the dialer opens the connection for a name only it can reach, that the pooled
// connection is reused, that a reconnect after the server dropped it dials under the new request,
// and that no descriptor outlives the client.
TEST(Dialer, OpensConnectionsForNamesOnlyItKnowsAndReusesThem) {
  {
    // Libraries keep a few descriptors open once used (random devices); count after they have.
    TestServer warm_up;
    ASSERT_THAT(fetch(*newClient(bareOptions()), warm_up.url("/hello")), Succeeds("hello"));
  }
  const size_t fds_before = openDescriptors();
  std::vector<std::string> dials;
  {
    // Short keep-alive waits: stopping a server waits for its idle connections to time out.
    auto quick = [] {
      auto server = std::make_unique<httplib::Server>();
      server->set_keep_alive_timeout(1);
      return server;
    };
    auto server = std::make_unique<TestServer>(quick());
    auto dialer = std::make_shared<LoopbackDialer>(server->port());
    auto client = newClient(withDialer(dialer));
    const std::string url = server->url("/hello", "http", "graphite.invalid");
    auto tagged = [](const char* tag) {
      return Context::Background().WithValue<LoopbackDialer::RequestTag>(tag);
    };
    ASSERT_THAT(fetch(*client, url, tagged("first")), Succeeds("hello"));
    ASSERT_THAT(fetch(*client, url, tagged("second")), Succeeds("hello"));
    ASSERT_EQ(server->seen().size(), 2u);
    EXPECT_EQ(server->seen()[0].host, "graphite.invalid:" + std::to_string(server->port()));
    EXPECT_EQ(server->seen()[0].remote_port, server->seen()[1].remote_port);

    // The server goes away with its connections; a new one on the same port takes over.
    const int port = server->port();
    server.reset();
    auto again = quick();
    again->Get("/hello", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("again", "text/plain");
    });
    ASSERT_TRUE(again->bind_to_port("127.0.0.1", port));
    std::thread serving([&] { again->listen_after_bind(); });
    EXPECT_THAT(fetch(*client, url, tagged("third")), Succeeds("again"));
    again->stop();
    serving.join();
    dials = dialer->dials();
  }
  const std::string target = "graphite.invalid:";
  ASSERT_EQ(dials.size(), 2u);
  EXPECT_THAT(dials[0], StartsWith("tcp " + target));
  EXPECT_THAT(dials[0], ::testing::EndsWith(" first"));
  EXPECT_THAT(dials[1], ::testing::EndsWith(" third"));
  EXPECT_LE(openDescriptors(), fds_before);  // growth would be a leak
}

// The dialer brings its own limits (the proxy's time-out): the transport's dial time-out, meant
// for its own TCP connects, must not fail a slower dial that succeeded.
TEST(Dialer, SlowDialIsNotCutShortByTheTransportsDialTimeout) {
  TestServer server;
  Options o = withDialer(std::make_shared<LoopbackDialer>(server.port(), std::nullopt, 400ms));
  o.Timeouts->DialTimeout = 100ms;
  EXPECT_THAT(fetch(*newClient(o), server.url("/hello", "http", "graphite.invalid")),
              Succeeds("hello"));
}

TEST(Dialer, DialErrorIsTheRequestsError) {
  auto dialer = std::make_shared<LoopbackDialer>(
      0, errsource::DownstreamError(
             NewError("socks connect tcp proxy:1080->graphite.invalid:80: refused")));
  auto client = newClient(withDialer(dialer));
  auto r = fetch(*client, "http://graphite.invalid/render");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(),
            "Get \"http://graphite.invalid/render\": socks connect tcp "
            "proxy:1080->graphite.invalid:80: refused");
  EXPECT_TRUE(errsource::IsDownstreamError(r.error()));
}

// Verifies that with a proxy from the environment the dialer is asked for the proxy, with
// libcurl's default ports when the proxy URL names none.
TEST(Dialer, DialsTheEnvironmentsProxyWhenOneApplies) {
  struct Case {
    std::string proxy;
    std::string dialed;
  };
  const Case cases[] = {{"http://proxy.invalid:3128", "proxy.invalid:3128"},
                        {"proxy.invalid", "proxy.invalid:1080"},
                        {"https://proxy.invalid", "proxy.invalid:443"}};
  for (const Case& c : cases) {
    ScopedEnv env("HTTP_PROXY", c.proxy);
    auto dialer = std::make_shared<LoopbackDialer>(0, NewError("refused"));
    auto client = newClient(withDialer(dialer));
    EXPECT_THAT(fetch(*client, "http://graphite.invalid/hello"), FailsWith(HasSubstr("refused")));
    ASSERT_EQ(dialer->dials().size(), 1u) << c.proxy;
    EXPECT_EQ(dialer->dials()[0], "tcp " + c.dialed + " -") << c.proxy;
  }
}

}  // namespace
}  // namespace cv::httpclient
