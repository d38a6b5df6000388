/*
 * Tests that identical render requests in flight at the same time share one HTTP exchange, and
 * that callers can leave it or fail with it correctly. Rig wires a client and an InflightRenders
 * to HeldGraphite, which blocks requests until Release. A test starts one caller, waits until its
 * request has arrived, starts the others, gives them kJoinTime to join, releases, and only then
 * collects the futures. Starting the others earlier would leave open which caller opens the
 * exchange. The last test needs none of this and covers the environment switch.
 */
#include "graphite/inflight.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/corvane_cfg.h"
#include "graphite/datasource.h"
#include "har/capture.h"
#include "httpclient/middleware.h"
#include "metrics/plugin_metrics.h"
#include "support/matchers.h"
#include "tracing/span.h"

namespace graphite {
namespace {

using namespace std::chrono_literals;
using cv::Context;
using cv::httpclient::Request;
using cv::httpclient::Response;
using cv::test::FailsWith;
using ::testing::SizeIs;

// One series with two points, each a value followed by its Unix time: 1 at 100 and 2 at 110, both
// inside the 100 to 200 range the requests ask for.
constexpr const char* kSeries = R"([{"target":"a","datapoints":[[1,100],[2,110]]}])";

// Graphite that holds every request until released (or until the request's context ends) and
// records what reached it.
class HeldGraphite {
 public:
  // The transport holds its Graphite: a shared exchange may still be unwinding after a test.
  static cv::httpclient::RoundTripperPtr TransportOf(std::shared_ptr<HeldGraphite> g) {
    return cv::httpclient::NewRoundTripperFunc(
        [g](const Context& ctx, Request req) { return g->answer(ctx, std::move(req)); });
  }

  // True once `n` requests have arrived.
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout = 2s) {
    std::unique_lock lock(mu_);
    // The count covers all requests since construction and never falls. A false result means the
    // whole timeout passed, which tests use to show that no further request came.
    return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
  }
  // True once `n` requests have seen their context end.
  bool WaitForCancelled(size_t n, std::chrono::milliseconds timeout = 2s) {
    std::unique_lock lock(mu_);
    // Counts only requests whose context ended while they were held; once released, a request is
    // answered without another look at its context.
    return cv_.wait_for(lock, timeout, [&] { return cancelled_ >= n; });
  }
  // Lasts for the life of the object: later requests are answered at once, which the tests that
  // send another request afterwards rely on.
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  // Returns a copy made under the lock, since transport threads may still be adding requests.
  std::vector<Request> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

  // Tests write this without the lock, so it has to be set before the first request is started.
  std::optional<cv::Error> failure;  // answered instead of the series when set

 private:
  cv::Result<Response> answer(const Context& ctx, Request req) {
    std::unique_lock lock(mu_);
    // Recorded before the wait, so that WaitForRequests can see a request that is still being
    // held.
    requests_.push_back(std::move(req));
    cv_.notify_all();
    while (!released_) {
      if (ctx.Done()) {
        ++cancelled_;
        cv_.notify_all();
        return cv::Unexpected(ctx.Err().error());
      }
      // The end of a context doesn't notify `cv_`, so the loop wakes every millisecond to look.
      // Waiting also gives up the mutex, without which neither Release nor a second request could
      // get in.
      cv_.wait_for(lock, 1ms);
    }
    if (failure) return cv::Unexpected(*failure);
    Response resp;
    resp.status_code = 200;
    resp.status = "200 OK";
    resp.body = cv::httpclient::NewStringBody(kSeries);
    return resp;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Request> requests_;
  size_t cancelled_ = 0;
  bool released_ = false;
};

// A data source's client and InflightRenders, built as the instance factory builds them, over
// HeldGraphite instead of the network.
struct Rig {
  Rig() {
    cv::httpclient::SetBuildInfoSource([] {
      return cv::Result<cv::httpclient::PluginBuildInfo>({"graphite", "1.0.0"});
    });
    // Captures a copy of the logger and not the Rig, because the reader belongs to `renders` and
    // may run on behalf of any caller.
    renders =
        std::make_shared<InflightRenders>([logger = logger](const Context& ctx, Response& resp) {
          return ReadRenderAnswer(ctx, resp, 1 << 20, logger);
        });
    cv::httpclient::Options options;
    options.ForwardHTTPHeaders = true;
    options.BasicAuth = cv::httpclient::BasicAuthOptions{"user", "secret"};
    // The hook wraps the usual middleware ordering function, so the list the chain is built from
    // has passed through this very `renders`. Fetch is later given the client made from that
    // chain; the two belong together.
    auto hook =
        renders->ObserveMiddlewares(cv::httpclient::ConfigureBasicAuthAfterContextualMiddleware);
    auto chain =
        cv::httpclient::BuildChain(options, hook(options, cv::httpclient::DefaultMiddlewares()),
                                   HeldGraphite::TransportOf(held));
    client = std::make_shared<cv::httpclient::Client>(*chain, 5s);
  }

  // The defaults make every call return an equal request, so a test changes only the part whose
  // effect it checks.
  static Request render(std::string body = "target=a&from=100&until=200") {
    Request req;
    req.method = "POST";
    req.url = "http://graphite.test/render";
    req.header.Set("Content-Type", "application/x-www-form-urlencoded");
    req.body = std::move(body);
    return req;
  }

  // Fetch blocks until there is an answer, so each caller gets a thread of its own. The thread
  // uses the Rig through `this`; a future from std::async waits in its destructor, so futures
  // declared after the Rig end before it is destroyed.
  std::future<cv::Result<RenderAnswerPtr>> Start(Context ctx, Request req = render()) {
    return std::async(std::launch::async, [this, ctx, req = std::move(req)]() mutable {
      return renders->Fetch(ctx, client, std::move(req));
    });
  }

  // Declaration order matters here: `logger` is built over `log_sink`, and `graphite` refers to
  // what `held` points to.
  cv::log::MemorySink log_sink;
  cv::log::Logger logger = cv::log::NewLogger(log_sink);
  std::shared_ptr<HeldGraphite> held = std::make_shared<HeldGraphite>();
  HeldGraphite& graphite = *held;
  std::shared_ptr<InflightRenders> renders;
  cv::httpclient::ClientPtr client;
};

// A request that got this far waits on the flight well before this: only one stuck behind a
// loaded machine can miss it.
constexpr auto kJoinTime = 300ms;

// The header is added by a middleware carried in the context, so it is absent from the request
// handed to Fetch. Telling such callers apart takes a look at what the middlewares make of the
// request.
Context withHeader(const Context& ctx, std::string name, std::string value) {
  return cv::httpclient::WithContextualMiddleware(
      ctx,
      {cv::httpclient::NewPerRequestMiddleware(
          "", [name, value](const Context& c, Request req, cv::httpclient::RoundTripper& next) {
            req.header.Set(name, value);
            return next.RoundTrip(c, std::move(req));
          })});
}

double sharedSoFar() {
  return cv::metrics::SharedRenderRequestsTotal().Value();
}

TEST(InflightRenders, IdenticalRequestsInFlightShareOneExchange) {
  Rig rig;
  // The counter is shared by the whole process and other tests raise it too, so only the
  // difference is compared.
  const double shared_before = sharedSoFar();
  std::vector<std::future<cv::Result<RenderAnswerPtr>>> calls;
  calls.push_back(rig.Start(Context::Background()));
  ASSERT_TRUE(rig.graphite.WaitForRequests(1));
  for (int i = 0; i < 7; ++i) calls.push_back(rig.Start(Context::Background()));
  // Does two jobs: it shows that no second request arrives, and its 300 ms give the seven callers
  // time to join before the release.
  EXPECT_FALSE(rig.graphite.WaitForRequests(2, kJoinTime));
  rig.graphite.Release();

  std::vector<RenderAnswerPtr> answers;
  for (auto& call : calls) {
    auto answer = call.get();
    ASSERT_THAT(answer, cv::test::Succeeds());
    answers.push_back(*answer);
  }
  EXPECT_EQ(*answers[0]->body, kSeries);
  EXPECT_EQ(answers[0]->status_code, 200);
  for (const auto& a : answers) EXPECT_EQ(a, answers[0]);  // one read, not one per caller
  EXPECT_THAT(rig.graphite.Requests(), SizeIs(1));
  // Eight callers less the one that opened the exchange.
  EXPECT_EQ(sharedSoFar() - shared_before, 7);

  // Nothing is kept once delivered: the same request now goes to Graphite again.
  ASSERT_THAT(rig.Start(Context::Background()).get(), cv::test::Succeeds());
  EXPECT_THAT(rig.graphite.Requests(), SizeIs(2));
}

// Whether a second caller, differing from the first as described, waits for the first one's answer.
TEST(InflightRenders, SharesOnlyWhatGraphiteWouldSeeAsTheSameRequest) {
  struct Case {
    const char* name;
    // Receives the first caller's context and returns the second's, so the two differ only in what
    // the case changes.
    std::function<Context(Context)> second_ctx;
    std::string second_body;
    bool shared;
  };
  const std::string body = Rig::render().body;
  // A different trace must not prevent sharing, although it belongs to the caller. The last two
  // cases change neither the form body nor a header set here, only settings in the context, and
  // still need an exchange of their own.
  const Case cases[] = {
      {"identical", [](Context c) { return c; }, body, true},
      {"other trace",
       [](Context c) {
         return cv::tracing::ContextWithRemoteSpanContext(
             c, cv::tracing::SpanContext({0x0a, 0xf7}, {0xb7, 0xad}, cv::tracing::kFlagSampled, {},
                                         true));
       },
       body, true},
      {"other Authorization", [](Context c) { return withHeader(c, "Authorization", "Bearer b"); },
       body, false},
      {"other cookie", [](Context c) { return withHeader(c, "Cookie", "session=b"); }, body, false},
      {"other form body", [](Context c) { return c; }, body + "&maxDataPoints=5", false},
      {"other response limit",
       [](Context c) {
         return cv::config::WithCorvaneConfig(
             c, cv::config::NewCorvaneCfg({{"CV_RESPONSE_LIMIT", "4096"}}));
       },
       body, false},
      {"traffic capture on",
       [](Context c) { return cv::har::WithCapture(c, std::make_shared<cv::har::Buffer>(0, 0)); },
       body, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh Rig for each case starts the request count at zero and leaves no exchange behind to
    // join.
    Rig rig;
    const Context first_ctx = withHeader(Context::Background(), "Cookie", "session=a");
    auto first = rig.Start(first_ctx);
    ASSERT_TRUE(rig.graphite.WaitForRequests(1));
    auto second = rig.Start(c.second_ctx(first_ctx), Rig::render(c.second_body));
    // An unshared case returns as soon as the second request arrives; a shared one waits out the
    // whole kJoinTime.
    EXPECT_EQ(rig.graphite.WaitForRequests(2, kJoinTime), !c.shared);
    rig.graphite.Release();
    ASSERT_THAT(first.get(), cv::test::Succeeds());
    ASSERT_THAT(second.get(), cv::test::Succeeds());
    EXPECT_THAT(rig.graphite.Requests(), SizeIs(c.shared ? 1 : 2));
  }
}

TEST(InflightRenders, EveryCallerGetsTheSameTransportError) {
  Rig rig;
  rig.graphite.failure = cv::NewError("connection reset by peer");
  auto first = rig.Start(Context::Background());
  ASSERT_TRUE(rig.graphite.WaitForRequests(1));
  auto second = rig.Start(Context::Background());
  // A caller that joins never reaches HeldGraphite, so there is no arrival to wait for, only time.
  std::this_thread::sleep_for(kJoinTime);
  rig.graphite.Release();
  const auto a = first.get(), b = second.get();
  EXPECT_THAT(a, FailsWith("connection reset by peer"));
  EXPECT_THAT(b, FailsWith(a.error().Text()));
  // With a single request recorded, the second error can't come from an attempt of its own.
  EXPECT_THAT(rig.graphite.Requests(), SizeIs(1));
}

TEST(InflightRenders, ACancelledCallerLeavesAtOnceAndTheOthersAreAnswered) {
  Rig rig;
  auto [first_ctx, cancel_first] = Context::Background().WithCancel();
  auto first = rig.Start(first_ctx);
  ASSERT_TRUE(rig.graphite.WaitForRequests(1));
  auto second = rig.Start(Context::Background());
  auto third = rig.Start(Context::Background());
  std::this_thread::sleep_for(kJoinTime);

  // The caller that leaves is the one that opened the exchange, so this fails if the exchange runs
  // under its starter's context.
  cancel_first();
  ASSERT_EQ(first.wait_for(1s), std::future_status::ready);  // Graphite still holds the request
  EXPECT_THAT(first.get(), FailsWith(R"(Post "http://graphite.test/render": context canceled)"));
  // HeldGraphite checks the context about every millisecond, so 100 ms without a cancellation
  // shows that the exchange goes on for the other two.
  EXPECT_FALSE(rig.graphite.WaitForCancelled(1, 100ms));

  rig.graphite.Release();
  EXPECT_THAT(second.get(), cv::test::Succeeds());
  EXPECT_THAT(third.get(), cv::test::Succeeds());
  EXPECT_THAT(rig.graphite.Requests(), SizeIs(1));
}

TEST(InflightRenders, TheExchangeIsCancelledWhenEveryCallerHasLeft) {
  Rig rig;
  auto [ctx_a, cancel_a] = Context::Background().WithCancel();
  auto [ctx_b, cancel_b] = Context::Background().WithCancel();
  auto a = rig.Start(ctx_a);
  ASSERT_TRUE(rig.graphite.WaitForRequests(1));
  auto b = rig.Start(ctx_b);
  std::this_thread::sleep_for(kJoinTime);

  cancel_a();
  // One caller is still waiting, so the exchange has to survive; only the second cancel may end
  // it.
  EXPECT_FALSE(rig.graphite.WaitForCancelled(1, 100ms));
  cancel_b();
  EXPECT_TRUE(rig.graphite.WaitForCancelled(1));
  EXPECT_THAT(a.get(), FailsWith(::testing::HasSubstr("context canceled")));
  EXPECT_THAT(b.get(), FailsWith(::testing::HasSubstr("context canceled")));

  // The abandoned exchange is not joined: a new caller gets an exchange of its own.
  auto c = rig.Start(Context::Background());
  // The count includes the abandoned request. Had the new caller joined that one, no second
  // request would arrive and it would get the cancellation as its answer.
  ASSERT_TRUE(rig.graphite.WaitForRequests(2));
  rig.graphite.Release();
  EXPECT_THAT(c.get(), cv::test::Succeeds());
}

TEST(InflightRenders, EachQueryGetsTheSharedFramesUnderItsOwnRefId) {
  Rig rig;
  // The data source gets the client and the `renders` of the same Rig, so its queries pass through
  // HeldGraphite and can share.
  DatasourceInfo info{rig.client, "http://graphite.test", 7, rig.renders};
  DataSource ds(std::move(info), rig.logger, Caps{});
  auto query = [&](std::string ref_id) {
    cv::backend::QueryDataRequest req;
    cv::backend::DataQuery q;
    q.RefID = std::move(ref_id);
    q.MaxDataPoints = 100;
    q.TimeRange = {cv::backend::Instant(100s), cv::backend::Instant(200s)};
    q.JSON = R"({"target":"a"})";
    req.Queries.push_back(std::move(q));
    // The request is copied into the thread, while `ds` is used by reference and has to outlive
    // the futures declared below it.
    return std::async(std::launch::async,
                      [&ds, req] { return ds.QueryData(Context::Background(), req); });
  };
  auto a = query("A");
  ASSERT_TRUE(rig.graphite.WaitForRequests(1));
  // The first query's frames are parsed while the body arrives; the other query of its refId and
  // the one of another refId parse the shared body themselves.
  auto b = query("B");
  auto a2 = query("A");
  std::this_thread::sleep_for(kJoinTime);
  rig.graphite.Release();
  std::vector<const cv::data::Frame*> seen;
  std::vector<cv::backend::QueryDataResponse> kept;  // so that no frame's address is reused
  kept.reserve(3);
  // Collected in the order A, B, A, so `seen[0]` and `seen[2]` are the two queries with the same
  // refId.
  for (auto [ref_id, call] : {std::pair{"A", &a}, std::pair{"B", &b}, std::pair{"A", &a2}}) {
    auto got = call->get();
    ASSERT_TRUE(got);
    const auto& resp = kept.emplace_back(*std::move(got));
    const auto& frames = resp.responses->at(ref_id).frames;
    ASSERT_TRUE(frames) << ref_id;
    ASSERT_THAT(*frames, SizeIs(1)) << ref_id;
    EXPECT_EQ((*frames)[0]->ref_id, ref_id);
    EXPECT_EQ((*frames)[0]->Rows(), 2u) << ref_id;
    seen.push_back((*frames)[0].get());
  }
  EXPECT_NE(seen[0], seen[2]);  // each query owns its frames, which the sending consumes
  // Three queries under two refIds led to one request, so the refId doesn't keep requests apart.
  EXPECT_THAT(rig.graphite.Requests(), SizeIs(1));
}

TEST(NewInflightRendersFromEnv, OnUnlessSetToAFalseValue) {
  const std::pair<const char*, bool> cases[] = {
      {nullptr, true},  {"", true},       {"true", true}, {"1", true}, {"yes please", true},
      {"false", false}, {"FALSE", false}, {"0", false},   {"f", false}};
  // The environment belongs to the whole process. The last value tried is "f", which would switch
  // sharing off for whatever reads the variable later, so it is cleared after the loop.
  for (const auto& [value, on] : cases) {
    SCOPED_TRACE(value == nullptr ? "unset" : value);
    if (value == nullptr) {
      ::unsetenv(std::string(kShareInflightEnv).c_str());
    } else {
      ::setenv(std::string(kShareInflightEnv).c_str(), value, 1);
    }
    cv::log::MemorySink sink;
    // No request is fetched here, so a null first argument is enough.
    auto renders = NewInflightRendersFromEnv(nullptr, cv::log::NewLogger(sink));
    EXPECT_EQ(renders != nullptr, on);
    // Text that is no boolean leaves sharing on but logs one line; an unset or empty variable does
    // so silently. The null check is needed because a string_view can't be made from a null
    // pointer.
    EXPECT_EQ(sink.Lines().size(), std::string_view(value ? value : "") == "yes please" ? 1u : 0u);
  }
  ::unsetenv(std::string(kShareInflightEnv).c_str());
}

}  // namespace
}  // namespace graphite
