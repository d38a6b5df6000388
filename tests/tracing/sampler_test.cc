/*
 * Tests the samplers one at a time through ShouldSample, then the two ways of choosing one: by
 * configured type and parameter, and from a Jaeger strategy in JSON. Outcomes are made predictable
 * by fixed trace ids, by ratios of 0 and 1, and by a clock that the rate limiter's test moves by
 * hand. The last test runs a local HTTP server as the strategy source and calls Update itself, so
 * no background polling takes part.
 */
#include "tracing/sampler.h"

#include <chrono>
#include <httplib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/matchers.h"
#include "tracing/jaeger_remote.h"
#include "tracing/setup.h"

namespace cv::tracing {
namespace {

using std::chrono::milliseconds;
using test::FailsWith;
using test::Succeeds;
using ::testing::HasSubstr;

// Fails the calling test on bad hex and prints the text, so a typing error in an id is not
// mistaken for a sampling decision.
TraceId traceIdFromHex(std::string_view hex) {
  TraceId id{};
  EXPECT_TRUE(ParseLowerHex(hex, id)) << hex;
  return id;
}

// With the default `parent`, which is an invalid span context, the sampler sees a root span. Any
// decision other than RecordAndSample counts as not sampled.
bool samples(Sampler& sampler, const TraceId& trace_id, const SpanContext& parent = {}) {
  const Attributes none;
  return sampler.ShouldSample({parent, trace_id, "op", SpanKind::Internal, none}).decision ==
         SamplingDecision::RecordAndSample;
}

TEST(RootSampler, ConstAcceptsOnlyAllOrNothing) {
  const TraceId id = NewTraceId();
  auto all = NewRootSampler("const", 1.0, "", "");
  ASSERT_TRUE(all.has_value());
  EXPECT_TRUE(samples(**all, id));
  // An empty type samples whatever the parameter says: 2.0 would be out of range for const, yet it
  // is accepted here.
  auto empty_type = NewRootSampler("", 2.0, "", "");
  ASSERT_TRUE(empty_type.has_value());
  EXPECT_TRUE(samples(**empty_type, id));
  auto none = NewRootSampler("const", 0.0, "", "");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(samples(**none, id));

  // The parameter appears in the message with six decimals, as std::to_string prints a double, so
  // the text must match to the last zero.
  EXPECT_THAT(NewRootSampler("const", 0.5, "", ""),
              FailsWith("invalid Param for const SamplerType - must be 0 or 1: 0.500000"));
  EXPECT_THAT(NewRootSampler("always", 1, "", ""), FailsWith("invalid SamplerType type: always"));
}

// The Go SDK's rule on its reference trace id: the last 8 bytes shifted right by one are
// 0x51e7494e8707239b, 0.6399 of 2^63.
TEST(TraceIdRatioBased, DecidesFromTheLowHalfOfTheTraceId) {
  const TraceId id = traceIdFromHex("4bf92f3577b34da6a3ce929d0e0e4736");
  // The id stands at about 0.63987 of the range, so 0.6398 just misses it and 0.6399 just takes
  // it. This close bracket would expose a sampler that reads other bytes of the id or leaves out
  // the shift.
  EXPECT_FALSE(samples(*TraceIdRatioBased(0.5), id));
  EXPECT_FALSE(samples(*TraceIdRatioBased(0.6398), id));
  EXPECT_TRUE(samples(*TraceIdRatioBased(0.6399), id));
  EXPECT_TRUE(samples(*TraceIdRatioBased(0.65), id));
  EXPECT_TRUE(samples(*TraceIdRatioBased(1), id));
  // The low half of this id is 1, which the shift turns into 0, the smallest possible value. Ratio
  // 0 must drop even that, so a plain "less than or equal" against a bound of 0 would fail.
  EXPECT_FALSE(samples(*TraceIdRatioBased(0), traceIdFromHex("00000000000000000000000000000001")));
  EXPECT_EQ(TraceIdRatioBased(0.25)->Description(), "TraceIDRatioBased{0.25}");

  // A higher ratio samples a superset of what a lower one samples.
  auto low = TraceIdRatioBased(0.2);
  // Both samplers judge the same ids, so nesting is checked id by id and not by comparing totals.
  auto high = TraceIdRatioBased(0.6);
  int low_count = 0;
  for (int i = 0; i < 2000; ++i) {
    const TraceId t = NewTraceId();
    if (samples(*low, t)) {
      ++low_count;
      EXPECT_TRUE(samples(*high, t));
    }
  }
  // The ids are random: 400 of 2000 are expected at 0.2, with a standard deviation of about 18.
  // Bounds 150 away on either side make a chance failure practically impossible.
  EXPECT_GT(low_count, 250);
  EXPECT_LT(low_count, 550);
}

TEST(ParentBased, ParentDecidesLocalOrRemoteAndRootDecidesTheRest) {
  const TraceId id = NewTraceId();
  const SpanId span = NewSpanId();
  // Two roots with opposite answers show who decided: if the results differ, the root was asked,
  // and if they agree, the parent was followed.
  auto never_root = ParentBased(NeverSample());
  auto always_root = ParentBased(AlwaysSample());
  // Only the first row, without a valid parent, gives different answers for the two roots. The
  // others cover remote and local parents, each sampled and unsampled.
  struct Case {
    SpanContext parent;
    bool want_with_never_root;
    bool want_with_always_root;
  } cases[] = {
      {SpanContext(), false, true},
      {SpanContext(id, span, kFlagSampled, "", true), true, true},
      {SpanContext(id, span, 0, "", true), false, false},
      {SpanContext(id, span, kFlagSampled, "", false), true, true},
      {SpanContext(id, span, 0, "", false), false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(samples(*never_root, id, c.parent), c.want_with_never_root)
        << c.parent.IsValid() << c.parent.IsRemote() << c.parent.IsSampled();
    EXPECT_EQ(samples(*always_root, id, c.parent), c.want_with_always_root)
        << c.parent.IsValid() << c.parent.IsRemote() << c.parent.IsSampled();
  }
  // The parent's trace state carries on.
  const Attributes none;
  // The root here is NeverSample, so the state must come through on the path where the parent
  // decides.
  const SpanContext parent(id, span, kFlagSampled, "k=v", true);
  EXPECT_EQ(never_root->ShouldSample({parent, id, "op", SpanKind::Server, none}).trace_state,
            "k=v");
}

TEST(RateLimitingSampler, SpendsAndRefillsCredit) {
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  // The sampler reads the time through the lambda, which refers to `now`, so adding to `now` is
  // all it takes to let time pass.
  RateLimitingSampler sampler(0.5, [&] { return now; });
  EXPECT_EQ(sampler.Description(), "RateLimitingSampler{0.5}");
  const TraceId id = NewTraceId();
  EXPECT_TRUE(samples(sampler, id));   // starts with a balance of 1
  EXPECT_FALSE(samples(sampler, id));  // right after: nothing left
  // At 0.5 credits a second, one second brings the balance to 0.5, which is too little for a span
  // that costs 1. The next second brings it to 1, and the span after that finds nothing left.
  now += milliseconds(1000);
  EXPECT_FALSE(samples(sampler, id));  // half a credit back
  now += milliseconds(1000);
  EXPECT_TRUE(samples(sampler, id));  // about two seconds later
  EXPECT_FALSE(samples(sampler, id));

  // The ceiling is max(rps, 1): a long pause buys at most that much.
  RateLimitingSampler fast(3, [&] { return now; });
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(samples(fast, id)) << i;
  EXPECT_FALSE(samples(fast, id));
  now += std::chrono::hours(1);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(samples(fast, id)) << i;
  EXPECT_FALSE(samples(fast, id));
}

TEST(JaegerStrategy, BuildsTheSamplerOfEachStrategyKind) {
  const TraceId id = traceIdFromHex("4bf92f3577b34da6a3ce929d0e0e4736");  // 0.64 of the range
  auto probabilistic = SamplerFromStrategy(
      R"({"strategyType":"PROBABILISTIC","probabilisticSampling":{"samplingRate":0.7}})");
  ASSERT_TRUE(probabilistic.has_value());
  EXPECT_TRUE(samples(**probabilistic, id));
  // The strategy type may also be the number 0 instead of the name, and it means the same
  // probabilistic kind.
  auto low =
      SamplerFromStrategy(R"({"strategyType":0,"probabilisticSampling":{"samplingRate":0.5}})");
  ASSERT_TRUE(low.has_value());
  EXPECT_FALSE(samples(**low, id));

  auto rate = SamplerFromStrategy(
      R"({"strategyType":"RATE_LIMITING","rateLimitingSampling":{"maxTracesPerSecond":2}})");
  ASSERT_TRUE(rate.has_value());
  // The balance starts at 2, so the third call is refused. At 2 a second a credit takes half a
  // second to return, far longer than these calls need.
  EXPECT_TRUE(samples(**rate, id));
  EXPECT_TRUE(samples(**rate, id));
  EXPECT_FALSE(samples(**rate, id));

  // The default probability and the lower bound are both 0, so "other" has no way to be sampled,
  // while "op" is sampled by its own rate of 1.
  auto per_op = SamplerFromStrategy(
      R"({"operationSampling":{"defaultSamplingProbability":0,"defaultLowerBoundTracesPerSecond":0,)"
      R"("perOperationStrategies":[{"operation":"op","probabilisticSampling":{"samplingRate":1}}]}})");
  ASSERT_TRUE(per_op.has_value());
  const Attributes none;
  const SpanContext no_parent;
  EXPECT_EQ((*per_op)->ShouldSample({no_parent, id, "op", SpanKind::Server, none}).decision,
            SamplingDecision::RecordAndSample);
  EXPECT_EQ((*per_op)->ShouldSample({no_parent, id, "other", SpanKind::Server, none}).decision,
            SamplingDecision::Drop);

  // Rejected are empty text, JSON that is no object, an object without any strategy, and a rate
  // given as a string.
  for (std::string_view bad :
       {"", "[]", "{}", R"({"probabilisticSampling":{"samplingRate":"x"}})"}) {
    EXPECT_FALSE(SamplerFromStrategy(bad).has_value()) << bad;
  }
}

// Verifies that the remote sampler asks the server for its service, samples by the initial
// sampler until a strategy arrives, and keeps the last good strategy when a fetch fails.
TEST(JaegerRemoteSampler, PollsTheStrategyServer) {
  httplib::Server server;
  // The handler runs on the server's threads while the test reads and changes these variables, so
  // both sides take `mu`.
  std::mutex mu;
  std::string service_asked;
  int status = 200;
  std::string body =
      R"({"strategyType":"PROBABILISTIC","probabilisticSampling":{"samplingRate":1}})";
  server.Get("/sampling", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    service_asked = req.get_param_value("service");
    res.status = status;
    res.set_content(body, "application/json");
  });
  // Binding comes before the thread starts because the port is needed for the URL below.
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });

  JaegerRemoteOptions options;
  // The space in the name checks that it is escaped in the query string and arrives whole.
  options.service_name = "graphite plugin";
  options.sampling_server_url = "http://127.0.0.1:" + std::to_string(port) + "/sampling";
  options.polling_interval = milliseconds(0);  // no thread: the test polls
  options.initial_sampler = NeverSample();
  JaegerRemoteSampler sampler(options);
  const TraceId id = NewTraceId();
  EXPECT_FALSE(samples(sampler, id));

  ASSERT_THAT(sampler.Update(), Succeeds());
  EXPECT_TRUE(samples(sampler, id));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(service_asked, "graphite plugin");
    status = 500;
  }
  // The failed fetch is reported to the caller but leaves the fetched strategy in force. Going
  // back to the initial NeverSample would make the next check fail.
  EXPECT_THAT(sampler.Update(), FailsWith(HasSubstr("status code: 500")));
  EXPECT_TRUE(samples(sampler, id));

  server.stop();
  // The serving thread uses `server` by reference, so it has to end before this function returns.
  serving.join();
  EXPECT_FALSE(sampler.Update().has_value());  // nobody listens any more
  EXPECT_TRUE(samples(sampler, id));
}

}  // namespace
}  // namespace cv::tracing
