// cvhost bench: load on the data path. Callers send the same Graphite query at once, either as
// the host does (QueryData to the plugin, which asks Graphite) or straight to Graphite's render
// endpoint with the request that the plugin would send, which is the baseline the plugin's own
// cost is measured against. In "both" mode rounds of the two alternate in one run, so that load
// from other processes on a shared machine hits both alike; figures are medians over rounds.
//
//   cvhost bench --url http://127.0.0.1:8080 --target 'bench.series.1.points.100'
//       [--mode plugin|direct|both] [--concurrency 32] [--count 2000] [--rounds 5]
//       [--from -1h] [--until now] [--save-body FILE] [--grpc-floor] [--connections 1]
//
// --connections spreads the callers of the plugin rounds over that many connections to the
// plugin. The host opens one; more show how much of the latency is that one connection's.
//
// --grpc-floor adds, to every round, the same load of the plugin-RPC layer's own health check,
// which does no work: the round trip of a gRPC call between this host and the plugin, so that
// the plugin's own share of the added latency can be told from the transport's.
//
// Prints figures for people and "RESULT name value" lines for scripts, among them the plugin's
// peak resident memory (VmHWM) after the run.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <arpa/inet.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "commands.h"
#include "grpc/health/v1/health.grpc.pb.h"
#include "pluginv2/backend.grpc.pb.h"

namespace cvhost::bench {

namespace {

using Clock = std::chrono::steady_clock;

// `count` is the total for one round, shared by all callers: with the defaults, 32 threads make
// 2000 calls between them, about 62 each.
struct Options {
  std::string url;
  std::string target;
  std::string mode = "plugin";
  std::string from = "-1h";
  std::string until = "now";
  int concurrency = 32;
  int count = 2000;
  int rounds = 5;
  std::string save_body;
  bool grpc_floor = false;
  int connections = 1;
};

// Returns the message for the user, or nullopt when `o` is complete and in range. If a flag is
// repeated, the last value wins.
std::optional<std::string> parse(std::span<const std::string> args, Options& o) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // The one flag without a value, so it is handled before the code below takes the next argument
    // as its value.
    if (a == "--grpc-floor") {
      o.grpc_floor = true;
      continue;
    }
    if (i + 1 >= args.size()) return "missing value after " + a;
    const std::string& v = args[++i];
    try {
      if (a == "--url")
        o.url = v;
      else if (a == "--target")
        o.target = v;
      else if (a == "--mode")
        o.mode = v;
      else if (a == "--from")
        o.from = v;
      else if (a == "--until")
        o.until = v;
      else if (a == "--concurrency")
        o.concurrency = std::stoi(v);
      else if (a == "--count")
        o.count = std::stoi(v);
      else if (a == "--rounds")
        o.rounds = std::stoi(v);
      else if (a == "--save-body")
        o.save_body = v;
      else if (a == "--connections")
        o.connections = std::stoi(v);
      else
        return "unknown flag " + a;
    } catch (const std::exception&) {
      // std::stoi throws for text that is no number and for one that does not fit an int; both end
      // here.
      return "not a number: " + v;
    }
  }
  if (o.url.empty() || o.target.empty()) return "--url and --target are required";
  if (o.mode != "plugin" && o.mode != "direct" && o.mode != "both")
    return "--mode: plugin, direct or both";
  // Zero would leave a round without threads or calls, or make the choice of a connection divide
  // by zero.
  if (o.concurrency < 1 || o.count < 1 || o.rounds < 1 || o.connections < 1)
    return "--concurrency, --count, --rounds and --connections must be positive";
  return std::nullopt;
}

// Graphite's relative times as the plugin would turn them into epoch seconds.
int64_t epochSeconds(const std::string& text, int64_t now) {
  if (text == "now") return now;
  static const std::map<char, int64_t> kUnit = {{'s', 1}, {'m', 60}, {'h', 3600}, {'d', 86400}};
  // The size check asks for at least one character between the minus sign and the unit. For "-1h"
  // the middle part is 1, so the result is now - 3600. Text in another form is read as absolute
  // epoch seconds.
  if (text.size() > 2 && text[0] == '-' && kUnit.contains(text.back()))
    return now - std::stoll(text.substr(1, text.size() - 2)) * kUnit.at(text.back());
  return std::stoll(text);
}

std::string formEscape(std::string_view s) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: a byte above 0x7F would be negative as a plain char, which
  // std::isalnum must not be given and which would index kHex wrongly. A brace, 0x7B, comes out as
  // %7B.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

struct Target {
  std::string host;
  int port = 80;
  std::string prefix;  // path before /render, without the final slash
};

std::optional<Target> parseUrl(const std::string& url) {
  if (url.rfind("http://", 0) != 0) return std::nullopt;
  std::string rest = url.substr(7);
  Target t;
  const size_t slash = rest.find('/');
  if (slash != std::string::npos) {
    t.prefix = rest.substr(slash);
    while (!t.prefix.empty() && t.prefix.back() == '/') t.prefix.pop_back();
    // The path is cut off before the search for the port, so a colon inside the path is not taken
    // for the one before the port.
    rest = rest.substr(0, slash);
  }
  const size_t colon = rest.rfind(':');
  t.host = rest.substr(0, colon);
  if (colon != std::string::npos) t.port = std::stoi(rest.substr(colon + 1));
  // The connection code uses inet_pton, which reads numeric addresses only and resolves no names.
  if (t.host == "localhost") t.host = "127.0.0.1";
  return t;
}

// One keep-alive HTTP/1.1 connection to an IPv4 address; enough for Graphite's answers with a
// Content-Length, which is all the baseline needs.
class HttpConnection {
 public:
  // Opens nothing yet: the first Exchange connects, so the first latency of each caller includes
  // the TCP handshake.
  explicit HttpConnection(const Target& t) : target_(t) {}
  ~HttpConnection() { closeSocket(); }

  // The body of the answer to `request`, or nullopt (with `error` set).
  std::optional<std::string> Exchange(const std::string& request, std::string& error) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      // A connection left open by the previous exchange is used again; only a closed one is opened
      // anew.
      if (fd_ < 0 && !connectSocket(error)) return std::nullopt;
      if (sendAll(request)) {
        if (auto body = readAnswer(error)) return body;
      }
      closeSocket();  // the server may have closed an idle connection: one fresh try
    }
    // A failed send or recv sets no text of its own, so a general one is filled in here.
    if (error.empty()) error = "connection lost";
    return std::nullopt;
  }

 private:
  bool connectSocket(std::string& error) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(target_.port));
    // The order counts: the address is parsed before connect uses it, and the first failing step
    // skips the rest. One message serves all three.
    if (fd_ < 0 || ::inet_pton(AF_INET, target_.host.c_str(), &addr.sin_addr) != 1 ||
        ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      error = "cannot connect to " + target_.host + ":" + std::to_string(target_.port);
      closeSocket();
      return false;
    }
    // Without TCP_NODELAY the kernel may hold back a small segment until earlier data is
    // acknowledged, and that delay would be measured as Graphite's.
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Bytes left from a broken connection would otherwise be read as the start of the next answer.
    buffer_.clear();
    return true;
  }
  // Resetting `fd_` makes a second call harmless and tells Exchange to connect again.
  void closeSocket() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool sendAll(std::string_view data) {
    while (!data.empty()) {
      // send may accept only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
      // closed connection into an error return instead of a SIGPIPE that would end the process.
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  bool fill() {
    char chunk[65536];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    // Zero means that the server closed the connection, which is as final here as an error,
    // because it is called only while more bytes are expected.
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<size_t>(n));
    return true;
  }
  // Leaves `error` untouched when the connection ends early, and sets it when an answer came that
  // cannot be used.
  std::optional<std::string> readAnswer(std::string& error) {
    size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return std::nullopt;
    }
    std::string head = buffer_.substr(0, end);
    // Header names are case-insensitive, so the search runs on a lower-case copy. The error
    // message quotes `buffer_`, which still has the original spelling.
    for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (head.rfind("http/1.1 200", 0) != 0) {
      error = "Graphite answered: " + buffer_.substr(0, buffer_.find("\r\n"));
      return std::nullopt;
    }
    // The leading line break ties the match to the start of a header line, so a longer name that
    // merely ends in content-length does not match.
    const size_t cl = head.find("\r\ncontent-length:");
    if (cl == std::string::npos) {
      error = "an answer without Content-Length";
      return std::nullopt;
    }
    // The 17 characters skipped are the line break, the name and the colon (2+14+1). std::stoull
    // passes over the blank and stops at the end of the line.
    const size_t length = std::stoull(head.substr(cl + 17));
    // Drops the head and the blank line of 4 bytes after it, so the buffer now begins with the
    // body, part of which may have arrived already.
    buffer_.erase(0, end + 4);
    if (buffer_.capacity() < length) buffer_.reserve(length);
    while (buffer_.size() < length) {
      if (!fill()) return std::nullopt;
    }
    std::string body = buffer_.substr(0, length);
    // Removes just this body, so anything received beyond it stays for the next answer on this
    // connection.
    buffer_.erase(0, length);
    return body;
  }

  Target target_;
  int fd_ = -1;
  std::string buffer_;
};

// Latencies cover failed calls too, so a round with failures still holds one value per call.
struct RoundResult {
  std::vector<double> latencies_ms;
  double seconds = 0;
  size_t answer_bytes = 0;  // of one answer: render JSON (direct) or frame bytes (plugin)
  int failures = 0;
  std::string first_error;
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // Takes the element at index p * n of the sorted values, without interpolation: for 2000 values
  // and p = 0.99 that is index 1980. The min keeps p = 1 inside the vector. `v` is a copy, so
  // sorting leaves the caller's order alone.
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  return v[i];
}

// For an even number of values this is the upper of the middle two: of 4 values, the one at index
// 2.
double median(std::vector<double> v) {
  return percentile(std::move(v), 0.5);
}

// `count` calls of `call` from `concurrency` threads; each thread owns its per-thread state.
template <class State, class Call>
RoundResult runRound(const Options& o, std::function<State()> make_state, Call call) {
  RoundResult r;
  std::atomic<int> next{0};
  std::mutex mu;
  std::vector<std::thread> threads;
  // The clock starts before the threads do, so creating them and their state counts towards the
  // throughput but not towards the latencies.
  const auto start = Clock::now();
  for (int t = 0; t < o.concurrency; ++t) {
    threads.emplace_back([&] {
      // Created inside the thread, so a connection or a channel number belongs to one caller and
      // needs no lock.
      State state = make_state();
      std::vector<double> mine;
      size_t bytes = 0;
      int failures = 0;
      std::string error;
      // fetch_add returns the value before the increment, so exactly `count` calls are made in
      // total. Callers take the next call as soon as they are free, and a slow one does not hold
      // up the round.
      while (next.fetch_add(1) < o.count) {
        const auto t0 = Clock::now();
        std::optional<size_t> got = call(state, error);
        mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        if (got)
          bytes = *got;
        else
          ++failures;
      }
      // Each thread collects its own figures and merges them once at the end, so waiting for the
      // lock never falls inside a measured call.
      std::lock_guard lock(mu);
      r.latencies_ms.insert(r.latencies_ms.end(), mine.begin(), mine.end());
      r.answer_bytes = std::max(r.answer_bytes, bytes);
      r.failures += failures;
      if (r.first_error.empty()) r.first_error = error;
    });
  }
  // The threads write to `r` and use local variables by reference, so all of them have to finish
  // before `r` is read and returned.
  for (auto& th : threads) th.join();
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return r;
}

// One unary call with the round's generous deadline; false (with `error` set) when it fails.
template <class Call>
bool unaryCall(std::string& error, Call call) {
  // A ClientContext serves a single call and cannot be used again, so each call gets a new one.
  grpc::ClientContext ctx;
  // Without a deadline, a call that never returns would keep its thread from being joined and the
  // whole run from ending.
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::minutes(2));
  const grpc::Status st = call(ctx);
  if (!st.ok()) error = "code " + std::to_string(st.error_code()) + ": " + st.error_message();
  return st.ok();
}

// Builds the message once for the whole run; all callers send the same object and only read it.
// The refId A set here is the key under which the answer is looked up.
pluginv2::QueryDataRequest queryRequest(const Options& o, int64_t from, int64_t until) {
  pluginv2::QueryDataRequest req;
  auto* pc = req.mutable_plugincontext();
  pc->set_orgid(1);
  pc->set_pluginid("graphite");
  pc->set_useragent("Corvane/10.0.0 (linux; amd64)");
  auto* ds = pc->mutable_datasourceinstancesettings();
  ds->set_id(1);
  ds->set_uid("cvhost-bench");
  ds->set_name("cvhost bench");
  ds->set_url(o.url);
  ds->set_jsondata("{}");
  ds->set_lastupdatedms(1);
  auto* q = req.add_queries();
  q->set_refid("A");
  // Matches maxDataPoints=0 in the direct request, so that both ways ask Graphite for the same
  // data.
  q->set_maxdatapoints(0);
  q->set_intervalms(1000);
  // The time range is in milliseconds, whereas `from` and `until` are epoch seconds.
  q->mutable_timerange()->set_fromepochms(from * 1000);
  q->mutable_timerange()->set_toepochms(until * 1000);
  std::string json = "{\"refId\":\"A\",\"target\":\"";
  for (char c : o.target) {
    // A quote or backslash in the target would end or distort the JSON string: alias(a,"b") is
    // written as alias(a,\"b\").
    if (c == '"' || c == '\\') json += '\\';
    json += c;
  }
  json += "\"}";
  q->set_json(json);
  return req;
}

std::optional<long> vmHwmKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // The line has the form "VmHWM:   12345 kB". The 6 characters of the label are skipped, and
    // std::stol passes over the blanks and stops before the unit. If the process has gone, the
    // file cannot be opened and the result is nullopt.
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return std::nullopt;
}

// Needs at least one round, because it reads rounds.back(). `mode` also becomes the prefix of the
// RESULT names, as in direct_p99_ms, so renaming it changes what scripts have to look for.
void print(const char* mode, const std::vector<RoundResult>& rounds, int count) {
  std::vector<double> p50, p99, qps;
  int failures = 0;
  for (const auto& r : rounds) {
    p50.push_back(percentile(r.latencies_ms, 0.5));
    p99.push_back(percentile(r.latencies_ms, 0.99));
    // Calls per second over the whole round: 2000 calls in 0.5 s give 4000.
    qps.push_back(count / r.seconds);
    failures += r.failures;
  }
  std::printf(
      "%s: %.0f queries/s, latency median %.3f ms, p99 %.3f ms (medians of %zu rounds), "
      "%zu bytes per answer, %d failures\n",
      mode, median(qps), median(p50), median(p99), rounds.size(), rounds.back().answer_bytes,
      failures);
  if (failures > 0) std::printf("%s: first failure: %s\n", mode, rounds.back().first_error.c_str());
  std::printf(
      "RESULT %s_qps %.1f\nRESULT %s_p50_ms %.4f\nRESULT %s_p99_ms %.4f\n"
      "RESULT %s_answer_bytes %zu\nRESULT %s_failures %d\n",
      mode, median(qps), mode, median(p50), mode, median(p99), mode, rounds.back().answer_bytes,
      mode, failures);
}

// The session's channel and `count - 1` more, each on a connection of its own (a channel with
// its own subchannel pool does not share the session's connection).
cv::Result<std::vector<std::shared_ptr<grpc::Channel>>> connections(const Session& session,
                                                                    int count) {
  std::vector<std::shared_ptr<grpc::Channel>> channels{session.channel};
  // A single connection is the session's own and works with any kind of plugin, so the
  // restrictions below do not apply to it.
  if (count == 1) return channels;
  // The extra channels dial the plugin's socket directly and without TLS, so a plugin that uses
  // another network, a certificate or multiplexing cannot be reached this way.
  if (session.handshake.network != "unix" || !session.handshake.server_cert.empty() ||
      session.process.Multiplexed())
    return cv::Unexpected(cv::NewError("--connections above 1 needs a plain Unix-socket plugin"));
  for (int i = 1; i < count; ++i) {
    grpc::ChannelArguments args;
    // Removes gRPC's default limit of 4 MB on received messages, which a large query answer could
    // exceed.
    args.SetMaxReceiveMessageSize(-1);
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    channels.push_back(grpc::CreateCustomChannel("unix:" + session.handshake.address,
                                                 grpc::InsecureChannelCredentials(), args));
  }
  return channels;
}

// Returns 2 when the arguments or connections do not allow a run, 1 when any call of any round
// failed, and 0 otherwise. The figures are printed even if calls failed.
int run(Session& session, std::span<const std::string> args) {
  Options o;
  if (auto err = parse(args, o)) {
    std::cerr << "error: " << *err << "\n";
    return 2;
  }
  const auto url = parseUrl(o.url);
  if (!url) {
    std::cerr << "error: --url must be http://HOST:PORT[/PATH] with an IPv4 host\n";
    return 2;
  }
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  // Both times are fixed once against the same `now`, so all rounds and both ways ask for an
  // identical window, however long the run takes.
  const int64_t from = epochSeconds(o.from, now), until = epochSeconds(o.until, now);

  // The form of the plugin's own render request (same keys, same order, same values).
  const std::string form = "format=json&from=" + std::to_string(from) +
                           "&maxDataPoints=0&target=" + formEscape(o.target) +
                           "&until=" + std::to_string(until);
  // Content-Length counts the form after escaping. HTTP/1.1 keeps connections open by default, so
  // no header has to ask for it.
  const std::string http_request = "POST " + url->prefix +
                                   "/render HTTP/1.1\r\nHost: " + url->host + ":" +
                                   std::to_string(url->port) +
                                   "\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                                   "Content-Length: " +
                                   std::to_string(form.size()) + "\r\n\r\n" + form;
  const pluginv2::QueryDataRequest grpc_request = queryRequest(o, from, until);
  auto channels = connections(session, o.connections);
  if (!channels) {
    std::cerr << "error: " << channels.error().Text() << "\n";
    return 2;
  }
  std::vector<std::unique_ptr<pluginv2::Data::Stub>> stubs;
  std::vector<std::unique_ptr<grpc::health::v1::Health::Stub>> health_stubs;
  // Stub i and health stub i share channel i, so the floor is measured on the same connections as
  // the queries. A session with a working channel is needed in direct mode too.
  for (const auto& channel : *channels) {
    stubs.push_back(pluginv2::Data::NewStub(channel));
    health_stubs.push_back(grpc::health::v1::Health::NewStub(channel));
  }
  // Caller i of a round uses connection i % connections.
  std::atomic<int> next_caller{0};
  // Runs once per caller thread, not once per call, so a caller stays on its connection for the
  // round. With 32 callers on 3 connections, the connections get 11, 11 and 10 callers.
  auto callerConnection = [&] {
    return next_caller.fetch_add(1) % o.connections;
  };

  std::string saved_body;
  auto direct = [&] {
    // Each caller opens a connection of its own for each round, so the direct load has as many
    // connections as callers, whatever --connections says.
    return runRound<std::unique_ptr<HttpConnection>>(
        o, [&] { return std::make_unique<HttpConnection>(*url); },
        [&](std::unique_ptr<HttpConnection>& c, std::string& error) -> std::optional<size_t> {
          auto body = c->Exchange(http_request, error);
          if (!body) return std::nullopt;
          if (!o.save_body.empty() && saved_body.empty()) {
            static std::mutex save_mu;
            std::lock_guard lock(save_mu);
            if (saved_body.empty()) saved_body = *body;
          }
          return body->size();
        });
  };
  auto plugin = [&] {
    return runRound<int>(
        o, callerConnection, [&](int& connection, std::string& error) -> std::optional<size_t> {
          pluginv2::QueryDataResponse resp;
          if (!unaryCall(error, [&](grpc::ClientContext& ctx) {
                return stubs[connection]->QueryData(&ctx, grpc_request, &resp);
              }))
            return std::nullopt;
          auto it = resp.responses().find("A");
          // The RPC can succeed while the query inside it failed, so the entry for A is checked as
          // well. Otherwise a quick error would pass for a quick answer.
          if (it == resp.responses().end() || !it->second.error().empty()) {
            error = it == resp.responses().end() ? "no response A" : it->second.error();
            return std::nullopt;
          }
          size_t bytes = 0;
          // Adds up the encoded frames only, so the figure is not directly comparable with the
          // JSON size of a direct round.
          for (const auto& f : it->second.frames()) bytes += f.size();
          return bytes;
        });
  };

  auto floor = [&] {
    return runRound<int>(o, callerConnection,
                         [&](int& connection, std::string& error) -> std::optional<size_t> {
                           grpc::health::v1::HealthCheckRequest req;
                           grpc::health::v1::HealthCheckResponse resp;
                           if (!unaryCall(error, [&](grpc::ClientContext& ctx) {
                                 return health_stubs[connection]->Check(&ctx, req, &resp);
                               }))
                             return std::nullopt;
                           return resp.ByteSizeLong();
                         });
  };

  std::vector<RoundResult> plugin_rounds, direct_rounds, floor_rounds;
  std::vector<double> added_p50, added_p99;
  // The kinds of load take turns and never overlap, so they do not compete with each other for the
  // machine. Mode "both" passes the first two conditions.
  for (int r = 0; r < o.rounds; ++r) {
    if (o.mode != "plugin") direct_rounds.push_back(direct());
    if (o.mode != "direct") plugin_rounds.push_back(plugin());
    if (o.grpc_floor) floor_rounds.push_back(floor());
    if (o.mode == "both") {
      // Subtracts within a round, where both sides saw similar conditions. With plugin medians of
      // 5.0 and 8.0 ms against direct ones of 4.0 and 6.5, the values are 1.0 and 1.5. It is a
      // difference of percentiles, not a percentile of single-call differences.
      added_p50.push_back(percentile(plugin_rounds.back().latencies_ms, 0.5) -
                          percentile(direct_rounds.back().latencies_ms, 0.5));
      added_p99.push_back(percentile(plugin_rounds.back().latencies_ms, 0.99) -
                          percentile(direct_rounds.back().latencies_ms, 0.99));
    }
  }
  std::printf("%d concurrent callers on %d connection%s, %d queries per round, target %s\n",
              o.concurrency, o.connections, o.connections == 1 ? "" : "s", o.count,
              o.target.c_str());
  int failures = 0;
  if (!direct_rounds.empty()) {
    print("direct", direct_rounds, o.count);
    for (const auto& r : direct_rounds) failures += r.failures;
  }
  if (!floor_rounds.empty()) {
    print("grpc_floor", floor_rounds, o.count);
    for (const auto& r : floor_rounds) failures += r.failures;
  }
  if (!plugin_rounds.empty()) {
    print("plugin", plugin_rounds, o.count);
    for (const auto& r : plugin_rounds) failures += r.failures;
    // Read after the last round and while the plugin still runs, because the entry in /proc
    // disappears with the process. The value is a peak over the process's life, so it includes its
    // start.
    if (auto kb = vmHwmKb(session.process.Pid())) {
      std::printf("plugin peak resident memory (VmHWM): %ld kB\nRESULT plugin_vmhwm_kb %ld\n", *kb,
                  *kb);
    }
  }
  if (!added_p50.empty()) {
    std::printf(
        "added by the plugin: median %.3f ms, p99 %.3f ms (medians of per-round differences)\n",
        median(added_p50), median(added_p99));
    std::printf("RESULT added_p50_ms %.4f\nRESULT added_p99_ms %.4f\n", median(added_p50),
                median(added_p99));
  }
  // Only direct rounds fill `saved_body`, so in plugin mode no file is written. Binary mode keeps
  // the bytes as received.
  if (!o.save_body.empty() && !saved_body.empty()) {
    std::ofstream(o.save_body, std::ios::binary) << saved_body;
  }
  return failures > 0 ? 1 : 0;
}

}  // namespace

// The usage text is written by hand, so a flag added to parse has to be added here too.
CVHOST_COMMAND({.name = "bench",
                .usage = "--url URL --target T [--mode plugin|direct|both] [--concurrency N] "
                         "[--count N] [--rounds N] [--from T] [--until T] [--save-body FILE] "
                         "[--grpc-floor] [--connections N]",
                .summary = "load on QueryData and/or on Graphite's render endpoint directly; "
                           "prints throughput, latency percentiles and the plugin's peak memory",
                .run = run});

}  // namespace cvhost::bench
