// The proxy client's switches and TLS material checks, the code labels, and the SOCKS5 client
// against scripted in-process proxies (plain TCP; the TLS hop runs against stunnel in e2e).
#include "proxy/proxy.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include "errsource/errsource.h"
#include "log/log.h"
#include "metrics/plugin_metrics.h"
#include "metrics/registry.h"
#include "proxy/instrumented.h"
#include "proxy/socks5_internal.h"
#include "proxy/testing/pki.h"
#include "support/matchers.h"
#include "support/test_servers.h"

namespace cv::proxy {
namespace {

using namespace std::chrono_literals;
using cv::test::FailsWith;
using cv::test::Succeeds;
using test::Pki;
using ::testing::AllOf;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;

// A loopback listener that runs its script on its own thread for each connection.
using FakeProxy = cv::test::RawServer;
constexpr auto recvN = &FakeProxy::readExactly;
constexpr auto sendAll = &FakeProxy::sendAll;

// ---- scripted SOCKS5 peers ----

// Reads the greeting and the user/password message of a client that offers both methods.
struct Seen {
  // Raw bytes as received, with length and version bytes included, so tests can compare whole
  // messages.
  std::string greeting, auth, request;
};

// A proxy that accepts user "ds-uid" with password "s3cret", then answers CONNECT with `reply`
// (0: success, then echoes what it reads). Records what the client sent into `seen`.
FakeProxy::Handler socksPeer(uint8_t reply, Seen* seen = nullptr) {
  // The handler keeps only the pointer, so `seen` must outlive the proxy whose thread writes
  // through it.
  return [reply, seen](int fd) {
    std::string greeting = recvN(fd, 4);
    // Picks method 2, user name and password, so the client has to send its credentials next.
    sendAll(fd, std::string("\x05\x02", 2));
    std::string head = recvN(fd, 2);
    // The second byte of the head is the length of the name, 6 for "ds-uid". The cast keeps
    // lengths above 127 from turning negative.
    std::string user = recvN(fd, static_cast<uint8_t>(head[1]));
    std::string plen = recvN(fd, 1);
    std::string pass = recvN(fd, static_cast<uint8_t>(plen[0]));
    const bool ok = user == "ds-uid" && pass == "s3cret";
    // A status of 0 accepts the login and any other value refuses it.
    sendAll(fd, std::string("\x01", 1) + (ok ? '\0' : '\x01'));
    if (!ok) return;
    std::string req = recvN(fd, 5);
    // The fifth byte is the length of the host name, and two port bytes follow it. For
    // "graphite.internal" that is 17 + 2 = 19 more bytes, 24 in all. The size check keeps req[4]
    // in range if the client hung up early.
    if (req.size() == 5) req += recvN(fd, static_cast<uint8_t>(req[4]) + 2);
    // Stored before the reply goes out, so it is complete by the time the client learns that its
    // dial succeeded.
    if (seen != nullptr) *seen = {greeting, head + user + plen + pass, req};
    // The explicit lengths are needed because the literals contain zero bytes. After the reply
    // code come a reserved byte, the IPv4 type, a loopback address and port 8080 (0x1f90).
    sendAll(fd, std::string("\x05", 1) + static_cast<char>(reply) +
                    std::string("\x00\x01\x7f\x00\x00\x01\x1f\x90", 8));
    if (reply != 0) return;
    char buf[256];
    // Echoes until the client closes the connection (0) or the read fails (-1).
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
      sendAll(fd, std::string_view(buf, static_cast<size_t>(n)));
  };
}

SocksProxyOptions plainOptions(const std::string& address, const std::string& datasource) {
  SocksProxyOptions o;
  o.Enabled = true;
  o.DatasourceName = datasource;
  o.DatasourceType = "graphite";
  o.Auth = SocksProxyAuth{"ds-uid", "s3cret"};
  config::ClientCfg cfg;
  cfg.ProxyAddress = address;
  // Lets the client use plain TCP, so no certificates or keys are needed. Tests of the TLS checks
  // replace this whole configuration.
  cfg.AllowInsecure = true;
  o.ClientCfg = cfg;
  return o;
}

// The instrumented dialer over the SOCKS5 dialer, with its own metric and log lines.
struct Instrumented {
  // Member order matters: the dialer is built from the histogram and the sink, so they are
  // declared before it and, as members are destroyed in reverse order, go away after it.
  metrics::Registry registry;
  std::shared_ptr<metrics::HistogramVec> histogram =
      metrics::NewSecureSocksRequestsDuration(registry);
  log::MemorySink sink;
  std::shared_ptr<InstrumentedDialer> dialer;

  explicit Instrumented(const std::string& address, SocksProxyTimeouts timeouts = {}) {
    auto socks = std::make_shared<internal::Socks5Dialer>(
        address, SocksProxyAuth{"ds-uid", "s3cret"}, timeouts, nullptr, "");
    dialer = std::make_shared<InstrumentedDialer>(socks, "Graphite A", "graphite", *histogram,
                                                  log::NewLogger(sink));
  }
  uint64_t Count(std::string_view code) const {
    // The label values follow the order code, data source name, data source type, and the last two
    // must match those given to the dialer above.
    return histogram->WithLabelValues({code, "Graphite A", "graphite"}).Snapshot().count;
  }
  std::string Metrics() const { return registry.WriteText().value_or("gather failed"); }
};

// ---- code labels ----

Error opError(Error cause) {
  // Gives a cause the shape of a failed dial. DialCode looks for such a network error in the
  // chain; without one the result is just "dial_error", as the last row of the table shows.
  return MakeError<NetError>("socks connect", "tcp", "127.0.0.1:1080->graphite:80",
                             std::vector<Error>{std::move(cause)});
}

TEST(DialCode, NamesTheOutcome) {
  // Codes 1 to 8 are the SOCKS5 reply codes, recovered from the error text. A text may fit several
  // rules: "host unreachable, then connection refused: EOF" fits 4, 5 and the EOF ending, and gets
  // 4. An unlisted reply such as 42 is passed on as its number.
  const std::pair<std::optional<Error>, std::string> cases[] = {
      {std::nullopt, "0"},
      {opError(NewError("unknown error general SOCKS server failure")), "1"},
      {opError(NewError("unknown error connection not allowed by ruleset")), "2"},
      {opError(NewError("unknown error network unreachable")), "3"},
      {opError(NewError("unknown error host unreachable")), "4"},
      {opError(NewError("unknown error connection refused")), "5"},
      {opError(NewError("unknown error TTL expired")), "6"},
      {opError(NewError("unknown error command not supported")), "7"},
      {opError(NewError("unknown error address type not supported")), "8"},
      // The reply texts win over the endings, in the listed order.
      {opError(NewError("host unreachable, then connection refused: EOF")), "4"},
      {opError(Eof()), "eof_error"},
      {opError(UnexpectedEof()), "eof_error"},
      {opError(IoTimeout()), "io_timeout_error"},
      {opError(Canceled()), "context_canceled_error"},
      {opError(NewError("dial tcp 10.0.0.1:1080: operation was canceled")),
       "context_canceled_error"},
      {opError(NewError("unknown error unknown code: 42")), "42"},
      {opError(NewError("username/password authentication failed")), "socks_unknown_error"},
      // A network error further down the chain still counts as one.
      {Wrap("proxy: ", opError(NewError("unknown error connection refused"))), "5"},
      {NewError("socketpair: too many open files"), "dial_error"},
  };
  for (const auto& [err, want] : cases) {
    // A null pointer stands for a dial without error and gives "0".
    EXPECT_EQ(DialCode(err ? &*err : nullptr), want) << (err ? err->Text() : "success");
  }
}

// ---- the proxy client ----

class RecordingDialer final : public ContextDialer {
 public:
  Result<int> DialContext(const Context&, std::string_view, std::string_view) override {
    // Never meant to be dialled; the test only checks whether this object is still in the slot.
    return Unexpected(NewError("not used"));
  }
};

TEST(ProxyClient, EnabledOnlyWithOptionsSwitchAndHostSettings) {
  SocksProxyOptions on = plainOptions("127.0.0.1:1", "ds");
  SocksProxyOptions off = on;
  off.Enabled = false;
  SocksProxyOptions host_off = on;  // the data source asks, the host offers no proxy
  // Without host settings there is no proxy address to use, so the client must count as disabled
  // although Enabled is still true.
  host_off.ClientCfg.reset();
  const std::pair<std::optional<SocksProxyOptions>, bool> cases[] = {
      {std::nullopt, false}, {off, false}, {host_off, false}, {on, true}};
  for (const auto& [options, enabled] : cases) {
    const Client client = New(options);
    EXPECT_EQ(client.SecureSocksProxyEnabled(), enabled);
    std::shared_ptr<ContextDialer> slot = std::make_shared<RecordingDialer>();
    const ContextDialer* before = slot.get();
    // Succeeds in all four cases: with the proxy off it leaves the slot alone. Asking directly for
    // a dialer is an error in that state.
    ASSERT_THAT(client.ConfigureSecureSocksHTTPProxy(slot), Succeeds());
    if (enabled) {
      EXPECT_NE(slot.get(), before);
      // The replacement must be the instrumented dialer, or dials through an HTTP transport would
      // go unmeasured.
      EXPECT_NE(dynamic_cast<InstrumentedDialer*>(slot.get()), nullptr);
    } else {
      EXPECT_EQ(slot.get(), before) << "a transport without the proxy keeps its own dialer";
      EXPECT_THAT(client.NewSecureSocksProxyContextDialer(), FailsWith("proxy not enabled"));
    }
  }
}

std::filesystem::path writeTemp(const std::string& name, const std::string& content) {
  const auto path = Pki::Get().dir / name;
  // The temporary stream is destroyed at the end of this statement, so the content is flushed and
  // the file closed before the path is returned.
  std::ofstream(path) << content;
  return path;
}

TEST(ProxyClient, ChecksTlsMaterial) {
  const Pki& pki = Pki::Get();
  // Has proper PEM markers around a body that is no certificate, so it passes the check for a PEM
  // block and fails only when the certificate is parsed.
  const std::string bad_cert = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  const std::string ca_file = pki.File("ca.crt").string();
  const std::string key_file = writeTemp("key-as-ca.pem", pki.ca_key).string();
  const std::string bad_file = writeTemp("bad-ca.pem", bad_cert).string();

  // The two base configurations hold the same complete material, once as PEM values and once as
  // file paths. The cases change copies of them, so an error comes from the one setting a case has
  // edited.
  config::ClientCfg vals;
  vals.ProxyAddress = "proxy.internal:8443";
  vals.RootCAsVals = {pki.ca};
  vals.ClientCertVal = pki.client_cert;
  vals.ClientKeyVal = pki.client_key;
  config::ClientCfg files;
  files.ProxyAddress = "proxy.internal:8443";
  files.RootCAs = {ca_file};
  files.ClientCert = pki.File("client.crt").string();
  files.ClientKey = pki.File("client.key").string();

  struct Case {
    std::string name;
    std::function<void(config::ClientCfg&)> edit;
    bool from_files;
    std::string want;  // empty: builds
  };
  const std::string prefix = "instantiating tls dialer: ";
  // Roots are checked in two stages with separate texts: a wrong or missing PEM block is "root ca
  // is invalid", a certificate block that can't be parsed is "failed to append". The "no client
  // key" case puts a certificate in the key's place, since PEM of another type must count as no
  // key at all.
  const Case cases[] = {
      {"values", [](auto&) {}, false, ""},
      {"files", [](auto&) {}, true, ""},
      {"private key as root",
       [&](auto& c) {
         // A valid root comes first, so this shows that one bad entry fails the whole list and
         // isn't skipped.
         c.RootCAsVals = {pki.ca, pki.ca_key};
       },
       false, prefix + "root ca is invalid"},
      {"text without a block", [](auto& c) { c.RootCAsVals = {"no pem here"}; }, false,
       prefix + "root ca is invalid"},
      {"certificate that does not parse", [&](auto& c) { c.RootCAsVals = {bad_cert}; }, false,
       prefix + "failed to append CA certificate to pool"},
      {"key of another certificate", [&](auto& c) { c.ClientKeyVal = pki.rogue_key; }, false,
       prefix + "tls: private key does not match public key"},
      {"no client certificate", [](auto& c) { c.ClientCertVal.clear(); }, false,
       prefix + "tls: failed to find any PEM data in certificate input"},
      {"no client key", [&](auto& c) { c.ClientKeyVal = pki.client_cert; }, false,
       prefix + "tls: failed to find any PEM data in key input"},
      {"key file as root",
       [&](auto& c) {
         // The same rule for files: the good CA file doesn't make up for the private key next to
         // it.
         c.RootCAs = {ca_file, key_file};
       },
       true, prefix + "root ca is invalid"},
      {"bad root file", [&](auto& c) { c.RootCAs = {bad_file}; }, true,
       prefix + "failed to append CA certificate " + bad_file},
      {"missing root file", [](auto& c) { c.RootCAs = {"/nonexistent/ca.crt"}; }, true,
       prefix + "open /nonexistent/ca.crt: no such file or directory"},
      // What the host configuration gives when the root file key is unset: one empty path.
      {"unset root file", [](auto& c) { c.RootCAs = {""}; }, true,
       prefix + "open : no such file or directory"},
      {"missing key file", [](auto& c) { c.ClientKey = "/nonexistent/client.key"; }, true,
       prefix + "open /nonexistent/client.key: no such file or directory"},
      {"no roots at all", [](auto& c) { c.RootCAs.clear(); }, true,
       prefix + "one or more root ca are required"},
  };
  for (const Case& c : cases) {
    SocksProxyOptions options = plainOptions("proxy.internal:8443", "ds");
    config::ClientCfg cfg = c.from_files ? files : vals;
    c.edit(cfg);
    // Replaces the configuration from plainOptions, and with it the permission for plain TCP, so
    // the TLS material is really checked.
    options.ClientCfg = cfg;
    auto dialer = New(options).NewSecureSocksProxyContextDialer();
    if (c.want.empty()) {
      EXPECT_THAT(dialer, Succeeds()) << c.name;
    } else {
      EXPECT_THAT(dialer, FailsWith(c.want)) << c.name;
    }
  }
  // Allowed plain TCP needs no material at all.
  EXPECT_THAT(New(plainOptions("proxy.internal:8443", "ds")).NewSecureSocksProxyContextDialer(),
              Succeeds());
}

// ---- SOCKS5 over plain TCP ----

TEST(Socks5Dialer, AuthenticatesAndLetsTheProxyResolveTheTarget) {
  // Declared before the proxy and so destroyed after it, as the proxy's thread writes to it.
  Seen seen;
  FakeProxy proxy(socksPeer(0, &seen));
  Instrumented d(proxy.address());
  auto fd = d.dialer->DialContext(Context::Background(), "tcp", "graphite.internal:8080");
  ASSERT_THAT(fd, Succeeds());
  // The echo shows that the returned descriptor is past the handshake: a leftover reply byte would
  // turn up in front of "ping".
  sendAll(*fd, "ping");
  EXPECT_EQ(recvN(*fd, 4), "ping");
  ::close(*fd);

  // Version 5, then two methods: 0 for no authentication and 2 for user name and password.
  EXPECT_EQ(seen.greeting, std::string("\x05\x02\x00\x02", 4));
  // The literal is split because a hex escape takes in all hex digits that follow: "\x06ds-uid"
  // would swallow the "d".
  EXPECT_EQ(seen.auth, std::string("\x01\x06"
                                   "ds-uid"
                                   "\x06"
                                   "s3cret"));
  // Address type 3 carries the host name itself, so the client has not resolved it. 0x11 is its
  // length, 17, and 0x1f90 is port 8080: 4 + 1 + 17 + 2 = 24 bytes.
  EXPECT_EQ(seen.request, std::string("\x05\x01\x00\x03\x11graphite.internal\x1f\x90", 24));
  EXPECT_EQ(d.Count("0"), 1u);
}

// Whatever goes wrong during the handshake, the caller must see one error shape, marked as
// downstream, with one observation under the expected code and one log line.
TEST(Socks5Dialer, FailuresAreDownstreamAndLabelled) {
  const std::string target = "graphite.internal:8080";
  struct Case {
    std::string name;
    FakeProxy::Handler script;
    std::string text_end;
    std::string code;
  };
  const Case cases[] = {
      {"refused target", socksPeer(5), "->" + target + ": unknown error connection refused", "5"},
      {"ruleset", socksPeer(2), ": unknown error connection not allowed by ruleset", "2"},
      {"unknown reply", socksPeer(42), ": unknown error unknown code: 42", "42"},
      {"wrong password",
       [](int fd) {
         recvN(fd, 4);
         sendAll(fd, std::string("\x05\x02", 2));
         // The whole login message: version, length 6, "ds-uid", length 6, "s3cret", so 1 + 1 + 6
         // + 1 + 6 = 15 bytes. Closing a socket with unread data can reset the connection, and the
         // client might then miss the reply.
         recvN(fd, 15);
         sendAll(fd, std::string("\x01\x01", 2));
       },
       ": username/password authentication failed", "socks_unknown_error"},
      {"no acceptable method",
       [](int fd) {
         recvN(fd, 4);
         // 0xff is the SOCKS5 answer for "none of the offered methods".
         sendAll(fd, std::string("\x05\xff", 2));
       },
       ": no acceptable authentication methods", "socks_unknown_error"},
      {"not socks5",
       [](int fd) {
         recvN(fd, 4);
         sendAll(fd, std::string("\x04\x00", 2));
       },
       ": unexpected protocol version 4", "socks_unknown_error"},
      {"closed after greeting", [](int fd) { recvN(fd, 4); }, ": EOF", "eof_error"},
      {"closed mid-reply",
       [](int fd) {
         recvN(fd, 4);
         // Half of the two-byte answer. A close in the middle of a message reads as "unexpected
         // EOF", a close before its first byte as plain "EOF"; both get the same code.
         sendAll(fd, std::string("\x05", 1));
       },
       ": unexpected EOF", "eof_error"},
  };
  for (const Case& c : cases) {
    // Proxy, metrics and log are new for each case, which is why the counts below can be exactly
    // 1.
    FakeProxy proxy(c.script);
    Instrumented d(proxy.address());
    auto fd = d.dialer->DialContext(Context::Background(), "tcp", target);
    ASSERT_FALSE(fd.has_value()) << c.name;
    // The text names the proxy that was dialled as well as the cause, so a failure can be traced
    // to the right hop.
    EXPECT_THAT(fd.error().Text(),
                AllOf(EndsWith(c.text_end), HasSubstr("socks connect tcp " + proxy.address())))
        << c.name;
    EXPECT_TRUE(errsource::IsDownstreamError(fd.error())) << c.name;
    // Prints the metrics on failure, which shows the code that was counted instead.
    EXPECT_EQ(d.Count(c.code), 1u) << c.name << "\n" << d.Metrics();
    const auto lines = d.sink.Lines();
    ASSERT_EQ(lines.size(), 1u) << c.name;
    EXPECT_THAT(lines[0], AllOf(HasSubstr("\"@message\":\"received opErr from dialer\""),
                                HasSubstr("\"code\":\"" + c.code + "\""),
                                HasSubstr("\"addr\":\"" + target + "\"")))
        << c.name;
  }
}

TEST(Socks5Dialer, ProxyThatIsDownIsCountedAsRefused) {
  int port = 0;
  {
    // Exists only to obtain a port that was free a moment ago; at the end of the scope the
    // listener is gone and connecting to the port is refused.
    FakeProxy gone([](int) {});
    // Skips the ten characters of the loopback host and its colon, leaving the port.
    port = std::stoi(gone.address().substr(10));
  }
  Instrumented d("127.0.0.1:" + std::to_string(port));
  auto fd = d.dialer->DialContext(Context::Background(), "tcp", "graphite:80");
  EXPECT_THAT(fd, FailsWith(EndsWith(": dial tcp 127.0.0.1:" + std::to_string(port) +
                                     ": connect: connection refused")));
  // The same code as for a target refused by the proxy, since the label is taken from the words
  // "connection refused". Only the error text tells the two apart.
  EXPECT_EQ(d.Count("5"), 1u);
}

// A proxy that takes the connection and never answers.
void silent(int fd) {
  char buf[64];
  // Reading until the client hangs up keeps the connection open without an answer and still lets
  // the handler end once the dialer gives up.
  while (::recv(fd, buf, sizeof buf, 0) > 0) {
  }
}

TEST(Socks5Dialer, CallerCancellationEndsTheDialPromptly) {
  FakeProxy proxy(silent);
  Instrumented d(proxy.address());
  auto [ctx, cancel] = Context::Background().WithCancel();
  // The capture makes a named copy, because capturing a structured binding directly is not allowed
  // before C++20.
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(150ms);
    cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  auto fd = d.dialer->DialContext(ctx, "tcp", "graphite:80");
  const auto took = std::chrono::steady_clock::now() - start;
  // Joined before the first ASSERT, since an early return with a joinable thread would terminate
  // the process.
  canceller.join();
  ASSERT_THAT(fd, FailsWith(EndsWith(": context canceled")));
  // The cause must stay in the error chain, not just in its text, so that callers can recognise
  // their own cancellation.
  EXPECT_TRUE(Is(fd.error(), Canceled()));
  EXPECT_TRUE(errsource::IsDownstreamError(fd.error()));
  EXPECT_LT(took, 10s) << "well before the 30 s dial time-out";
  EXPECT_EQ(d.Count("context_canceled_error"), 1u);
}

TEST(Socks5Dialer, DialTimeoutBoundsASilentProxy) {
  FakeProxy proxy(silent);
  // The first value limits the dial. The proxy accepts the connection at once, so the limit has to
  // cover the wait for the handshake answer as well.
  Instrumented d(proxy.address(), SocksProxyTimeouts{200ms, 30s});
  auto fd = d.dialer->DialContext(Context::Background(), "tcp", "graphite:80");
  EXPECT_THAT(fd, FailsWith(EndsWith(": i/o timeout")));
  EXPECT_EQ(d.Count("io_timeout_error"), 1u);
}

TEST(Socks5Dialer, EndedContextMakesNoAttemptAndNoObservation) {
  FakeProxy proxy(socksPeer(0));
  Instrumented d(proxy.address());
  auto [ctx, cancel] = Context::Background().WithCancel();
  // Cancelled before the dial begins, in contrast to the test above, where it happens while the
  // handshake is waiting.
  cancel();
  auto fd = d.dialer->DialContext(ctx, "tcp", "graphite:80");
  ASSERT_FALSE(fd.has_value());
  EXPECT_TRUE(Is(fd.error(), Canceled()));
  EXPECT_EQ(proxy.connections(), 0);
  // Searches the whole output for the metric's name, so an observation under any code would be
  // found.
  EXPECT_THAT(d.Metrics(), Not(HasSubstr("corvane_secure_socks_requests_duration")));
  const auto lines = d.sink.Lines();
  // The dial is not counted, but it still leaves one log line that explains why nothing was tried.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0],
              HasSubstr("context cancelled or deadline exceeded, returning context error"));
}

TEST(Socks5Dialer, RejectsTargetsItCannotName) {
  // This proxy would accept any target, so the failures below must come from the dialer's own
  // checks.
  FakeProxy proxy(socksPeer(0));
  Instrumented d(proxy.address());
  // The request stores the length of the name in one byte, so 255 characters are the limit and 256
  // must be refused. A port has to be a number, and 0 is out of range; service names such as
  // "http" are not looked up.
  const std::pair<std::string, std::string> cases[] = {
      {"graphite", "address graphite: missing port in address"},
      {"graphite:0", "port number out of range 0"},
      {"graphite:http", "port number out of range http"},
      {std::string(256, 'a') + ":80", "FQDN too long"},
  };
  for (const auto& [address, want] : cases) {
    EXPECT_THAT(d.dialer->DialContext(Context::Background(), "tcp", address),
                FailsWith(EndsWith(want)))
        << address;
  }
  // The network name is checked too: the dialer refuses "udp" even though the target itself is
  // valid.
  EXPECT_THAT(d.dialer->DialContext(Context::Background(), "udp", "graphite:80"),
              FailsWith(EndsWith(": network not implemented")));
}

}  // namespace
}  // namespace cv::proxy
