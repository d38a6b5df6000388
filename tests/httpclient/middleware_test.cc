// The middlewares over a fake transport that records the request it gets.
#include "httpclient/middleware.h"

#include <deque>
#include <map>
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/corvane_cfg.h"
#include "errsource/errsource.h"
#include "httpclient/client.h"
#include "metrics/plugin_metrics.h"
#include "support/matchers.h"
#include "tracing/tracing.h"

namespace cv::httpclient {
namespace {

using cv::test::FailsWith;
using cv::test::Succeeds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// What the fake transport is told to answer and what it was sent. The transport reads status, body
// and error afresh on each call, so a test may change them between two round trips through one
// chain. When error is set it wins over status and body, and it stays in force until the test
// clears or replaces it.
struct Recorded {
  std::vector<Request> requests;
  int status = 200;
  std::string body = "ok";
  std::optional<Error> error;
};

// The returned transport holds rec by reference, so rec must outlive any chain built over it. The
// tests declare rec before the chain for that reason.
RoundTripperPtr recordingTransport(Recorded& rec) {
  return NewRoundTripperFunc([&rec](const Context&, Request req) -> Result<Response> {
    // Recorded before the error check, so a request that is then answered with an error still has
    // its entry in requests.
    rec.requests.push_back(req);
    if (rec.error) return Unexpected(*rec.error);
    Response resp;
    resp.status_code = rec.status;
    resp.body = NewStringBody(rec.body);
    return resp;
  });
}

// Keeps log lines in the order they arrive. The message comes as a view and is copied into a
// string, since the lines are looked at long after the call that logged them has returned.
class LogRecorder final : public Logger {
 public:
  void Log(LogLevel level, std::string_view message, const std::vector<LogField>& fields,
           const Context*) override {
    lines.push_back({level, std::string(message), fields});
  }
  struct Line {
    LogLevel level;
    std::string message;
    std::vector<LogField> fields;
  };
  std::vector<Line> lines;
};

// Gives each test its own log recorder and a fixed plugin identity. The build info source is set
// through a free function and so is not tied to the fixture object, which is why TearDown has to
// clear it again.
class Middlewares : public ::testing::Test {
 protected:
  void SetUp() override {
    logs_ = std::make_shared<LogRecorder>();
    // This name and version are where the "graphite/1.2.3" at the end of the expected user agents
    // comes from.
    SetBuildInfoSource([] {
      return Result<PluginBuildInfo>(PluginBuildInfo{"graphite", "1.2.3"});
    });
  }
  void TearDown() override { SetBuildInfoSource(nullptr); }
  // The default list with the data source's reordering hook, over the recording transport.
  RoundTripperPtr chain(Options opts, Recorded& rec) {
    // opts is taken by value, so the logger and the hook set here do not show up in the caller's
    // Options. A test can alter its own copy and call chain again, as the metrics test does.
    opts.Logger = logs_;
    opts.ConfigureMiddleware = ConfigureBasicAuthAfterContextualMiddleware;
    // The hook is called directly and its result is what BuildChain receives, so the tests run
    // with basic authentication behind the contextual middleware.
    MiddlewareList list = opts.ConfigureMiddleware(opts, DefaultMiddlewares());
    auto rt = BuildChain(opts, list, recordingTransport(rec));
    // An ASSERT cannot be used here: on failure it returns without a value, which a function
    // returning a RoundTripperPtr does not allow.
    EXPECT_THAT(rt, Succeeds());
    return *rt;
  }
  // The method is left at the default, which the span test sees as "GET" and the metrics test as
  // the label "get".
  Request get() {
    Request req;
    req.url = "http://graphite.local/render";
    return req;
  }
  std::shared_ptr<LogRecorder> logs_;
};

std::vector<std::string> names(const MiddlewareList& list) {
  std::vector<std::string> out;
  for (const auto& m : list) out.emplace_back(m->Name());
  return out;
}

TEST_F(Middlewares, ReorderingHookPutsBasicAuthBehindForwardedHeaders) {
  // The order matters because the contextual middleware runs the ones carried by the request's
  // context. With BasicAuth behind it, a carried middleware can set Authorization first.
  EXPECT_THAT(names(ConfigureBasicAuthAfterContextualMiddleware({}, DefaultMiddlewares())),
              ElementsAre("Tracing", "datasource_metrics", "CustomHeaders", "UserAgent",
                          "contextual-middleware", "BasicAuth", "ErrorSource", "response-limit"));
  // Already in order, or either one missing: unchanged.
  MiddlewareList only_basic = {BasicAuthenticationMiddleware(), ErrorSourceMiddleware()};
  // There is no contextual middleware here to move behind, so BasicAuth keeps its place in front
  // of ErrorSource.
  EXPECT_THAT(names(ConfigureBasicAuthAfterContextualMiddleware({}, only_basic)),
              ElementsAre("BasicAuth", "ErrorSource"));
}

// Verifies the order the chain runs in: the first middleware of the list sees the request first.
TEST_F(Middlewares, ChainRunsListOrderOutermostFirst) {
  std::vector<std::string> seen;
  auto recorder = [&seen](std::string name) {
    // The inner lambda copies name because it runs after recorder has returned, while seen is
    // shared by reference so that both middlewares write to one list.
    return NewPerRequestMiddleware(
        name, [&seen, name](const Context& ctx, Request req, RoundTripper& next) {
          seen.push_back(name + ">");
          auto resp = next.RoundTrip(ctx, std::move(req));
          seen.push_back("<" + name);
          return resp;
        });
  };
  Recorded rec;
  auto rt = BuildChain({}, {recorder("a"), recorder("b")}, recordingTransport(rec));
  ASSERT_THAT(rt, Succeeds());
  ASSERT_THAT((*rt)->RoundTrip(Context::Background(), get()), Succeeds());
  // Each middleware wraps the rest of the list: a enters, b enters, the transport answers, b
  // leaves, then a leaves.
  EXPECT_THAT(seen, ElementsAre("a>", "b>", "<b", "<a"));

  // Names must be unique within a list. A repeated one fails while the chain is being built,
  // before any request is sent.
  EXPECT_THAT(BuildChain({}, {BasicAuthenticationMiddleware(), BasicAuthenticationMiddleware()},
                         recordingTransport(rec)),
              FailsWith("middleware with name BasicAuth already exists"));
}

// A forwarded Authorization beats the configured basic authentication; forwarded headers never
// replace configured ones.
TEST_F(Middlewares, ForwardedHeadersAndConfiguredOnes) {
  Options opts;
  opts.BasicAuth = BasicAuthOptions{"user", "pass"};
  opts.Header.Set("X-Scope", "configured");
  // A configured Host does not travel as an ordinary header. It has to arrive in the request's
  // host field, which is checked below.
  opts.Header.Set("Host", "graphite.internal");
  Recorded rec;
  auto rt = chain(opts, rec);
  // Stands in for header forwarding and fills in only what is absent. By the time it runs,
  // CustomHeaders has already set X-Scope, so that one is left alone. BasicAuth has not run yet,
  // so Authorization is still free and gets the forwarded value, which BasicAuth then keeps.
  auto forward =
      NewPerRequestMiddleware("forward", [](const Context& ctx, Request req, RoundTripper& next) {
        for (const char* name : {"Authorization", "X-Scope"}) {
          if (!req.header.Has(name)) req.header.Set(name, std::string("forwarded-") + name);
        }
        return next.RoundTrip(ctx, std::move(req));
      });

  ASSERT_THAT(rt->RoundTrip(WithContextualMiddleware(Context::Background(), {forward}), get()),
              Succeeds());
  // The same chain without a carried middleware: nothing forwards an Authorization, so the
  // configured user and password are used. This also shows that forward belonged to the first
  // request's context and not to the chain.
  ASSERT_THAT(rt->RoundTrip(Context::Background(), get()), Succeeds());
  ASSERT_EQ(rec.requests.size(), 2u);
  EXPECT_EQ(rec.requests[0].header.Get("Authorization"), "forwarded-Authorization");
  EXPECT_EQ(rec.requests[0].header.Get("X-Scope"), "configured");
  EXPECT_EQ(rec.requests[0].host, "graphite.internal");
  EXPECT_EQ(rec.requests[1].header.Get("Authorization"), "Basic dXNlcjpwYXNz");

  // Configured values replace all of the request's own under that name.
  Options many;
  many.Header.Add("X-Scope", "a");
  many.Header.Add("X-Scope", "b");
  Recorded rec_many;
  Request own = get();
  own.header.Add("X-Scope", "own");
  own.header.Add("X-Scope", "own2");
  ASSERT_THAT(chain(many, rec_many)->RoundTrip(Context::Background(), std::move(own)), Succeeds());
  // Both configured values arrive, in order, and neither "own" nor "own2" is left beside them.
  EXPECT_THAT(*rec_many.requests[0].header.Values("X-Scope"), ElementsAre("a", "b"));

  // Carried middlewares with one name fail that request only.
  auto twice = WithContextualMiddleware(WithContextualMiddleware(Context::Background(), {forward}),
                                        {forward});
  // The chain itself is valid and has already served two requests. The clash exists only in this
  // context, so it can only be found when the request is made.
  EXPECT_THAT(rt->RoundTrip(twice, get()),
              FailsWith("middleware with name forward already exists"));
}

// The user agent built from the host's is kept per host user agent, so each case comes twice.
TEST_F(Middlewares, UserAgentForms) {
  Recorded rec;
  auto rt = chain({}, rec);
  struct Case {
    // An empty host means the context carries no host user agent, and an empty own means the
    // request sets no User-Agent. A host agent that is not of the Corvane form, such as the
    // Mozilla one, gives the same result as none, and the request's own value wins over both.
    std::optional<std::string> host, own;
    std::string sent;
  };
  const Case cases[] = {
      {"Corvane/10.1.0-pre (linux; amd64)", {}, "Corvane/10.1.0-pre (linux; amd64) graphite/1.2.3"},
      {"Corvane/11.0.2 (darwin; arm64)", {}, "Corvane/11.0.2 (darwin; arm64) graphite/1.2.3"},
      {{}, {}, "Corvane graphite/1.2.3"},
      {"Mozilla/5.0 (X11; Linux)", {}, "Corvane graphite/1.2.3"},
      {{}, "mine", "mine"},
      {"Corvane/11.0.2 (darwin; arm64)", "mine", "mine"},
  };
  // The first round builds the values and the second meets those already kept. Running all cases
  // in between shows that one host's agent is not handed out for another.
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      const Context ctx =
          c.host ? WithHostUserAgent(Context::Background(), *c.host) : Context::Background();
      Request req = get();
      if (c.own) req.header.Set("User-Agent", *c.own);
      ASSERT_THAT(rt->RoundTrip(ctx, std::move(req)), Succeeds());
      EXPECT_EQ(rec.requests.back().header.Get("User-Agent"), c.sent)
          << c.host.value_or("no host agent");
    }
  }

  // With no build info there is no plugin name or version to send, and the header is then left out
  // altogether. The chain is built anew after the source is cleared.
  SetBuildInfoSource(nullptr);
  Recorded rec2;
  auto without = chain({}, rec2);
  ASSERT_THAT(without->RoundTrip(Context::Background(), get()), Succeeds());
  EXPECT_FALSE(rec2.requests[0].header.Has("User-Agent"));
}

// A context that carries `traceparent` as the host's call would.
Context withIncomingTrace(const std::string& traceparent) {
  Header header;
  header.Set("traceparent", traceparent);
  // The carrier only borrows the local header, so it is good for the Extract call below and no
  // longer.
  class Carrier final : public tracing::TextMapCarrier {
   public:
    explicit Carrier(Header& h) : h_(h) {}
    std::string Get(std::string_view key) const override { return h_.Get(key); }
    void Set(std::string_view key, std::string value) override { h_.Set(key, std::move(value)); }
    std::vector<std::string> Keys() const override { return {"traceparent"}; }

   private:
    Header& h_;
  } carrier(header);
  return tracing::GlobalTextMapPropagator()->Extract(Context::Background(), carrier);
}

// The limit is passed as decimal text under its configuration key, as configuration values are
// strings here.
Context withResponseLimit(int64_t limit) {
  return config::WithCorvaneConfig(
      Context::Background(),
      config::NewCorvaneCfg({{std::string(config::keys::kResponseLimit), std::to_string(limit)}}));
}

// The host's limit of 100 bytes against a 150-byte answer: 100 bytes, then the limit error on
// every read, and one warning.
TEST_F(Middlewares, ResponseLimitBoundsTheBodyAndWarnsOnce) {
  Options opts;
  opts.Labels = {{"datasource_uid", "uid1"}, {"datasource_name", "Graphite"}};
  Recorded rec;
  rec.body = std::string(150, 'x');
  auto rt = chain(opts, rec);
  const Context ctx = withResponseLimit(100);
  // The round trip itself succeeds even though the body is too long. The limit shows only when the
  // body is read.
  auto resp = rt->RoundTrip(ctx, get());
  ASSERT_THAT(resp, Succeeds());
  std::string got;
  const std::string limit_error =
      "error: http: response body too large, response limit is set to: 100";
  // ReadAll's own cap of 1000 lies well above the 150 bytes, so the error can only come from the
  // limit on the body. The 100 bytes read before it are still delivered.
  EXPECT_THAT(ReadAll(ctx, *resp->body, got, 1000), FailsWith(limit_error));
  EXPECT_EQ(got.size(), 100u);
  char buf[10];
  // The error must stay: a reader that went on to give bytes or a normal end after the first
  // failure would make a cut body look complete.
  for (int i = 0; i < 3; ++i) {
    auto again = resp->body->Read(ctx, buf);
    EXPECT_THAT(again, FailsWith(limit_error));
    ASSERT_FALSE(again);
    EXPECT_TRUE(Is(again.error(), ErrResponseBodyTooLarge()));
  }
  // The read inside ReadAll and the three after it all failed, yet only one warning may be logged.
  // Other lines are skipped, so further logging by the chain does not upset the count.
  size_t warnings = 0;
  for (const auto& line : logs_->lines) {
    if (line.message != "downstream response body exceeded limit") continue;
    ++warnings;
    EXPECT_EQ(line.level, LogLevel::Warn);
    // The labels come first, in the order they were configured, and the limit follows as an
    // int64_t and not as text.
    EXPECT_THAT(line.fields, ElementsAre(LogField{"datasource_uid", "uid1"},
                                         LogField{"datasource_name", "Graphite"},
                                         LogField{"limit_bytes", int64_t{100}}))
        << "the limit is a number";
  }
  EXPECT_EQ(warnings, 1u);

  // Exactly at the limit ends normally; a 101 answer is not bounded.
  rec.body = std::string(100, 'y');
  // With 100 bytes against a limit of 100, a full allowance alone is not an error. Only a further
  // byte is.
  auto exact = rt->RoundTrip(ctx, get());
  std::string exact_body;
  EXPECT_THAT(ReadAll(ctx, *exact->body, exact_body, 1000), Succeeds());
  EXPECT_EQ(exact_body.size(), 100u);
  // Status 101 means the connection switches protocols, so what follows is a stream and not an
  // answer of bounded size. All 150 bytes come through under the same limit of 100.
  rec.status = 101;
  rec.body = std::string(150, 'z');
  auto upgrade = rt->RoundTrip(ctx, get());
  std::string upgrade_body;
  EXPECT_THAT(ReadAll(ctx, *upgrade->body, upgrade_body, 1000), Succeeds());
  EXPECT_EQ(upgrade_body.size(), 150u);
}

TEST_F(Middlewares, ErrorSourceMarksServerFaultsOnly) {
  Recorded rec;
  auto rt = chain({}, rec);
  // The refused connection sits two wrappers deep, a system call error in a network error in a URL
  // error, so the middleware has to look through the whole chain to find it.
  rec.error = MakeError<UrlError>(
      "Get", "http://x",
      std::vector<Error>{MakeError<NetError>(
          "dial", "tcp", "127.0.0.1:1",
          std::vector<Error>{MakeError<SyscallError>(ECONNREFUSED, "connect")})});
  auto refused = rt->RoundTrip(Context::Background(), get());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(errsource::IsDownstreamError(refused.error()));
  // Marking an error as downstream must not change the text that users see.
  EXPECT_EQ(refused.error().Text(), rec.error->Text());

  // A header value that cannot be sent is a fault on the calling side. The remote server never
  // took part, so the error stays unmarked.
  rec.error = NewError("net/http: invalid header field value for \"X\"");
  auto ours = rt->RoundTrip(Context::Background(), get());
  ASSERT_FALSE(ours);
  EXPECT_FALSE(errsource::IsDownstreamError(ours.error()));
}

TEST(SanitizeLabelName, KeepsWhatALabelMayHold) {
  // A digit may not come first, so "9graphite" loses its 9, while the 2 in "my graphite-2" stays.
  // In that same name the space turns into an underscore and the dash is dropped.
  const std::pair<std::string_view, std::string_view> good[] = {{"graphite", "graphite"},
                                                                {"9graphite", "graphite"},
                                                                {"my graphite-2", "my_graphite2"},
                                                                {"_a1", "_a1"}};
  for (const auto& [in, want] : good)
    EXPECT_THAT(SanitizeLabelName(in), Succeeds(std::string(want))) << in;
  EXPECT_THAT(SanitizeLabelName(""), FailsWith("label name cannot be empty"));
  // The 9 cannot lead and the other two characters are not allowed, so nothing is left. The error
  // quotes the name as it was given.
  EXPECT_THAT(SanitizeLabelName("9-!"),
              FailsWith("label name only contains invalid chars: \"9-!\""));
}

class MetricsRecorder final : public OutgoingMetrics {
 public:
  // Adds up the deltas, so the value is back at zero only if each request that was counted in was
  // also counted out.
  void AddInFlight(const RequestMetricLabels&, int64_t delta) override { in_flight += delta; }
  void ObserveRequest(const RequestMetricLabels& l, std::string_view code, std::string_view method,
                      double) override {
    // Joins type, code, method, proxy flag and endpoint with commas, so that a test can compare a
    // whole observation as one string.
    requests.push_back(l.datasource_type + "," + std::string(code) + "," + std::string(method) +
                       "," + l.secure_socks_ds_proxy_enabled + "," + l.endpoint);
  }
  void ObserveResponseSize(const RequestMetricLabels&, int64_t bytes) override {
    sizes.push_back(bytes);
  }
  int64_t in_flight = 0;
  std::vector<std::string> requests;
  std::vector<int64_t> sizes;
};

TEST_F(Middlewares, MetricsCountRequestsAndBodySizes) {
  auto metrics = std::make_shared<MetricsRecorder>();
  Options opts;
  opts.Metrics = metrics;
  // The type goes through the label clean-up, so it is expected below as "graphite".
  opts.Labels = {{"datasource_type", "9graphite"}};
  Recorded rec;
  rec.body = std::string(42, 'x');
  auto rt = chain(opts, rec);
  Request post = get();
  post.method = "Post";  // mixed case is not a known method
  for (Request req : {get(), post}) {
    auto resp =
        rt->RoundTrip(WithEndpointLabel(Context::Background(), "queryData"), std::move(req));
    ASSERT_THAT(resp, Succeeds());
    std::string body;
    ASSERT_THAT(ReadAll(Context::Background(), *resp->body, body, 100), Succeeds());
    // Each body is read to its end and then closed, and still only one size per body may be
    // reported: two requests give two entries of 42.
    resp->body->Close();
  }
  EXPECT_THAT(metrics->requests, ElementsAre("graphite,200,get,false,queryData",
                                             "graphite,200,unknown,false,queryData"));
  EXPECT_THAT(metrics->sizes, ElementsAre(42, 42));
  EXPECT_EQ(metrics->in_flight, 0);

  // A type made only of symbols switches the metrics off, with one error line.
  opts.Labels = {{"datasource_type", "!!"}};
  auto off = chain(opts, rec);
  ASSERT_THAT(off->RoundTrip(Context::Background(), get()), Succeeds());
  // Still the two requests from before. The request through the new chain succeeded but was not
  // counted.
  EXPECT_EQ(metrics->requests.size(), 2u);
  EXPECT_EQ(logs_->lines.back().message, "failed to sanitize datasource type");
}

// The registry's series are found once per endpoint and status: each endpoint and code must still
// land in its own series.
TEST_F(Middlewares, RegistryMetricsKeepEndpointsAndCodesApart) {
  Options opts;
  // The registry is shared by the whole process, so this type is used by no other test here. The
  // exact counts below depend on that.
  opts.Labels = {{"datasource_type", "boundseries"}};
  Recorded rec;
  auto rt = chain(opts, rec);
  struct Call {
    std::string endpoint;
    int status;
    std::string body;
  };
  // The fourth call returns to an endpoint and status already seen, after others came between, so
  // a series remembered from the first call has to be found again. The last call has no endpoint
  // in its context and must be counted under an empty label.
  const Call calls[] = {{"queryData", 200, "abc"},
                        {"checkHealth", 200, "a"},
                        {"queryData", 500, "abcdef"},
                        {"queryData", 200, "ab"},
                        {"", 200, ""}};
  for (const Call& c : calls) {
    rec.status = c.status;
    rec.body = c.body;
    const Context ctx = c.endpoint.empty() ? Context::Background()
                                           : WithEndpointLabel(Context::Background(), c.endpoint);
    auto resp = rt->RoundTrip(ctx, get());
    ASSERT_THAT(resp, Succeeds());
    std::string body;
    ASSERT_THAT(ReadAll(ctx, *resp->body, body, 100), Succeeds());
    resp->body->Close();
  }
  const auto& m = metrics::DatasourceRequests();
  auto requests = [&](std::string_view code, std::string_view endpoint) {
    return m.requests->WithLabelValues({"boundseries", code, "get", "false", endpoint}).Value();
  };
  EXPECT_EQ(requests("200", "queryData"), 2);
  EXPECT_EQ(requests("500", "queryData"), 1);
  EXPECT_EQ(requests("200", "checkHealth"), 1);
  EXPECT_EQ(requests("200", ""), 1);
  EXPECT_EQ(m.duration->WithLabelValues({"boundseries", "500", "get", "false", "queryData"})
                .Snapshot()
                .count,
            1u);
  const auto sizes =
      m.response_size->WithLabelValues({"boundseries", "false", "queryData"}).Snapshot();
  // The size series carries no status code, so the 500 answer counts here too: bodies of 3, 6 and
  // 2 bytes make three observations with a sum of 11.
  EXPECT_EQ(sizes.count, 3u);
  EXPECT_EQ(sizes.sum, 11);
  EXPECT_EQ(m.response_size_gauge->WithLabelValues({"boundseries", "false", "checkHealth"}).Value(),
            1);
  EXPECT_EQ(m.in_flight->WithLabelValues({"boundseries", "false", "queryData"}).Value(), 0);
}

// Without tracing set up, the process's tracer records nothing and passes the incoming trace on.
TEST_F(Middlewares, TracingInjectsTheIncomingTraceParent) {
  Recorded rec;
  auto rt = chain({}, rec);
  const std::string parent = "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01";
  ASSERT_THAT(rt->RoundTrip(withIncomingTrace(parent), get()), Succeeds());
  // The value must arrive unchanged, span id included, because no span of this process stands
  // between the caller and the request.
  EXPECT_EQ(rec.requests[0].header.Get("traceparent"), parent);
}

// A tracer that records spans: the span gets the labels and the exchange's facts, the context
// handed on is the span's, and a failure or an error status marks it.
TEST_F(Middlewares, RecordingTracerGetsASpanPerRequest) {
  // Key type for the context: Type names what is stored under it, here the span's name.
  struct SpanKey {
    using Type = std::string;
  };
  // The record outlives the span object that writes to it. ended is a count and not a flag, so
  // that ending a span twice would be noticed.
  struct Span {
    std::map<std::string, std::string> attributes;
    std::vector<std::string> errors;
    int ended = 0;
  };
  class RecordingSpan final : public ClientSpan {
   public:
    explicit RecordingSpan(Span& s) : s_(s) {}
    void SetAttribute(std::string_view key, std::string_view value) override {
      s_.attributes[std::string(key)] = std::string(value);
    }
    // Numbers are stored as text in the same map, which is why the status code is compared with
    // "503" below.
    void SetAttribute(std::string_view key, int64_t value) override {
      s_.attributes[std::string(key)] = std::to_string(value);
    }
    void SetError(std::string_view description, const Error*) override {
      s_.errors.emplace_back(description);
    }
    void AddEvent(std::string_view) override {}
    void End() override { ++s_.ended; }

   private:
    Span& s_;
  };
  class RecordingTracer final : public Tracer {
   public:
    std::pair<std::unique_ptr<ClientSpan>, Context> StartClientSpan(
        const Context& ctx, std::string_view name) override {
      spans.emplace_back();
      // The context handed back carries the span's name, and Inject reads it from there. A
      // middleware that passed on the caller's context instead would leave X-Span unset and give
      // the transport no name to see.
      return {std::make_unique<RecordingSpan>(spans.back()),
              ctx.WithValue<SpanKey>(std::string(name))};
    }
    void Inject(const Context& ctx, Header& header) override {
      if (const std::string* span = ctx.Value<SpanKey>()) header.Set("X-Span", *span);
    }
    // Each RecordingSpan keeps a reference to its element. Adding to the end of a deque leaves
    // such references valid, whereas a growing vector would move its elements.
    std::deque<Span> spans;
  };
  auto tracer = std::make_shared<RecordingTracer>();
  Options opts;
  opts.Tracer = tracer;
  opts.Labels = {{"datasource_uid", "uid1"}};
  Recorded rec;
  std::vector<std::string> seen_span;
  // The chain holds the tracing middleware alone, and the transport notes the span name found in
  // its context before handing the request to the recording one.
  auto rt = BuildChain(opts, {TracingMiddleware()},
                       NewRoundTripperFunc([&](const Context& ctx, Request req) {
                         const std::string* span = ctx.Value<SpanKey>();
                         seen_span.push_back(span != nullptr ? *span : "");
                         return recordingTransport(rec)->RoundTrip(ctx, std::move(req));
                       }));
  ASSERT_THAT(rt, Succeeds());

  // A 503 is an answer, so the round trip succeeds, yet the span has to be marked as failed.
  rec.status = 503;
  ASSERT_THAT((*rt)->RoundTrip(Context::Background(), get()), Succeeds());
  rec.error = NewError("connection refused");
  EXPECT_THAT((*rt)->RoundTrip(Context::Background(), get()), FailsWith("connection refused"));

  ASSERT_EQ(tracer->spans.size(), 2u);
  EXPECT_THAT(seen_span, ElementsAre("HTTP Outgoing Request", "HTTP Outgoing Request"));
  EXPECT_EQ(rec.requests[0].header.Get("X-Span"), "HTTP Outgoing Request");
  const Span& answered = tracer->spans[0];
  EXPECT_EQ(answered.attributes.at("datasource_uid"), "uid1");
  EXPECT_EQ(answered.attributes.at("http.url"), "http://graphite.local/render");
  EXPECT_EQ(answered.attributes.at("http.method"), "GET");
  EXPECT_EQ(answered.attributes.at("http.status_code"), "503");
  EXPECT_THAT(answered.errors, ElementsAre("error with HTTP status code 503"));
  // The description is a fixed phrase, while the caller still gets the error's own text, as
  // checked above.
  EXPECT_THAT(tracer->spans[1].errors, ElementsAre("request failed"));
  // Each span is ended exactly once, whether the request was answered or failed.
  EXPECT_EQ(answered.ended, 1);
  EXPECT_EQ(tracer->spans[1].ended, 1);
}

}  // namespace
}  // namespace cv::httpclient
