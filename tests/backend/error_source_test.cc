/*
 * Checks how a failure is attributed to the plugin or to a downstream service, and how that source
 * reaches the entries, the call's context and the request counter. A fake handler supplies answers
 * or errors behind a middleware chain. The error-source middleware completes failed entries on the
 * way back and records downstream failures in the context, where middlewares further out can read
 * them. Order therefore matters: whatever reads the source has to be listed before the
 * error-source middleware. The remaining tests call the response and status helpers directly.
 */
#include "backend/error_source.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backend/call_context.h"
#include "backend/metrics_middleware.h"
#include "backend/middleware_handler.h"
#include "fake_handler.h"
#include "metrics/registry.h"
#include "support/matchers.h"

namespace cv::backend {
namespace {

using test::FailsWith;
using test::Succeeds;
using ::testing::HasSubstr;

// Builds the nested error of a refused TCP connection: a dial error whose cause is the failed
// connect call with ECONNREFUSED. The status 502 expected for it below has to be found through
// this nesting.
Error connRefused() {
  auto sys = std::make_shared<SyscallError>();
  sys->errno_value = ECONNREFUSED;
  sys->syscall = "connect";
  auto net = std::make_shared<NetError>();
  net->op = "dial";
  net->net = "tcp";
  net->addr = "127.0.0.1:1";
  net->cause = {Error(std::shared_ptr<const ErrorKind>(sys))};
  return Error(std::shared_ptr<const ErrorKind>(net));
}

// Holds a fake handler and a chain around it. Tests put answers into fake and call handler, or the
// chain returned by observing when they need the context that was used. That chain writes into
// this object, so the object has to outlive it.
struct Chain {
  std::shared_ptr<testing::FakeHandler> fake = std::make_shared<testing::FakeHandler>();
  Context seen = Context::Background();
  std::shared_ptr<Handler> handler;

  explicit Chain(HandlerMiddlewares middlewares = {NewErrorSourceMiddleware()}) {
    handler = *HandlerFromMiddlewares(fake, middlewares);
  }
  // The source the outer middlewares read after the call.
  std::shared_ptr<Handler> observing(std::shared_ptr<HandlerMiddleware> inner) {
    // The probe is listed first and so wraps the inner middleware. It copies the context before
    // passing the call on, and a source recorded deeper in the chain can still be read through
    // that copy after the call returns.
    auto probe = HandlerMiddlewareFunc([this](std::shared_ptr<Handler> next) {
      // Only the two operations used through observing save the context; the others keep what
      // BaseHandler does.
      struct Probe final : BaseHandler {
        Probe(std::shared_ptr<Handler> n, Context* s) : BaseHandler(std::move(n)), seen(s) {}
        Result<QueryDataResponse> QueryData(const Context& ctx,
                                            const QueryDataRequest& req) override {
          *seen = ctx;
          return next().QueryData(ctx, req);
        }
        Result<CheckHealthResult> CheckHealth(const Context& ctx,
                                              const CheckHealthRequest& req) override {
          *seen = ctx;
          return next().CheckHealth(ctx, req);
        }
        // Points at the seen member of the enclosing Chain, so the probe does not own it.
        Context* seen;
      };
      return std::shared_ptr<Handler>(std::make_shared<Probe>(std::move(next), &seen));
    });
    // This is a second chain over the same fake; the handler member keeps the chain made by the
    // constructor.
    return *HandlerFromMiddlewares(fake, {probe, std::move(inner)});
  }
};

// The defaults 0 and "" mean that the handler gave no status or source, which is what the
// middleware fills in.
DataResponse failed(Error err, int status = 0, std::string source = "") {
  DataResponse r;
  r.error = std::move(err);
  r.status = status;
  r.error_source = std::move(source);
  return r;
}

// Verifies how failed entries get their source and status completed.
TEST(ErrorSourceMiddleware, CompletesFailedEntries) {
  struct Case {
    const char* name;
    DataResponse in;
    std::string want_source;
    int want_status;
  };
  // Timeouts and cancellations count as downstream even when unmarked, and are recognized through
  // a wrapper. A refused connection gets 502 but stays with the plugin. Valid values are kept, as
  // in 404 with "downstream", while 600 and the capitalized "Downstream" are not valid and are
  // derived again from the error.
  const Case cases[] = {
      {"plain", failed(NewError("boom")), "plugin", 500},
      {"downstream", failed(errsource::DownstreamError(NewError("bad gateway"))), "downstream",
       500},
      {"timeout", failed(IoTimeout()), "downstream", 504},
      {"cancelled", failed(Wrap("query: ", Canceled())), "downstream", 500},
      {"refused", failed(connRefused()), "plugin", 502},
      {"kept", failed(NewError("x"), 404, "downstream"), "downstream", 404},
      {"invalid source", failed(NewError("x"), 600, "Downstream"), "plugin", 500},
  };
  for (const Case& c : cases) {
    // A new chain for each case, so no answer carries over to the next one.
    Chain chain;
    chain.fake->query_response.responses.emplace();
    (*chain.fake->query_response.responses)["A"] = c.in;
    (*chain.fake->query_response.responses)["B"] = DataResponse{};  // no error: untouched
    auto result = chain.handler->QueryData(Context::Background(), {});
    ASSERT_THAT(result, Succeeds()) << c.name;
    const DataResponse& a = result->responses->at("A");
    EXPECT_EQ(a.error_source, c.want_source) << c.name;
    EXPECT_EQ(a.status, c.want_status) << c.name;
    EXPECT_EQ(result->responses->at("B").error_source, "") << c.name;
    EXPECT_EQ(result->responses->at("B").status, 0) << c.name;
  }
}

// Verifies that the call counts as downstream only when every failed entry is.
TEST(ErrorSourceMiddleware, MarksCallDownstreamWhenAllFailuresAre) {
  struct Case {
    std::vector<DataResponse> entries;
    errsource::Source want;
  };
  // One failure of the plugin's own is enough to keep the call at plugin, as in the first case.
  // The last case has no failed entry, which must not count as "all failures are downstream".
  const Case cases[] = {
      {{failed(IoTimeout()), failed(NewError("mine"))}, errsource::Source::Plugin()},
      {{failed(IoTimeout()), failed(errsource::DownstreamError(NewError("x")))},
       errsource::Source::Downstream()},
      {{DataResponse{}}, errsource::Source::Plugin()},
  };
  for (const Case& c : cases) {
    Chain chain;
    auto handler = chain.observing(NewErrorSourceMiddleware());
    auto& responses = chain.fake->query_response.responses.emplace();
    // The entries get the keys "0", "1" and so on; only their errors matter here.
    for (size_t i = 0; i < c.entries.size(); ++i) responses[std::to_string(i)] = c.entries[i];
    ASSERT_THAT(handler->QueryData(Context::Background(), {}), Succeeds());
    EXPECT_EQ(ErrorSourceFromContext(chain.seen), c.want) << c.entries.size();
  }
}

TEST(ErrorSourceMiddleware, CallErrors) {
  {
    Chain chain;
    auto handler = chain.observing(NewErrorSourceMiddleware());
    chain.fake->fail = errsource::DownstreamError(NewError("graphite down"));
    // A health check has no entries to inspect, so the returned error alone decides the source.
    // The error itself passes through unchanged.
    EXPECT_THAT(handler->CheckHealth(Context::Background(), {}), FailsWith("graphite down"));
    EXPECT_EQ(ErrorSourceFromContext(chain.seen), errsource::Source::Downstream());
  }
  {
    Chain chain;
    auto handler = chain.observing(NewErrorSourceMiddleware());
    chain.fake->fail = NewError("bug");
    EXPECT_THAT(handler->CheckHealth(Context::Background(), {}), FailsWith("bug"));
    EXPECT_EQ(ErrorSourceFromContext(chain.seen), errsource::Source::Plugin());
  }
  {
    // Outside the chain there is no cell to set.
    auto fake = std::make_shared<testing::FakeHandler>();
    // A timeout counts as downstream, so the middleware tries to record it and finds no place for
    // it in the bare background context.
    fake->fail = IoTimeout();
    auto mw = NewErrorSourceMiddleware()->CreateHandlerMiddleware(fake);
    // The failure to record comes first and the original error follows on the next line, so the
    // cause of the call's failure is not lost.
    EXPECT_THAT(mw->CheckHealth(Context::Background(), {}),
                FailsWith("failed to set downstream error source: the provided context does not "
                          "have a status source\ni/o timeout"));
  }
}

TEST(ErrorResponses, CarryTheirSource) {
  DataResponse r =
      ErrorResponseWithErrorSource(Wrap("query: ", errsource::DownstreamError(IoTimeout())));
  EXPECT_EQ(r.error_source, "downstream");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(ErrorResponseWithErrorSource(NewError("x")).error_source, "");

  DataResponse e = ErrDataResponseWithSource(400, errsource::Source::Plugin(), "bad query");
  EXPECT_EQ(e.error->Text(), "bad query");
  EXPECT_EQ(e.status, 400);
  EXPECT_EQ(e.error_source, "plugin");
}

TEST(RequestStatus, FromQueryDataResponse) {
  QueryDataResponse resp;
  // A null error means that the call itself succeeded; a response without entries then counts as
  // ok.
  EXPECT_EQ(RequestStatusFromQueryDataResponse(&resp, nullptr), errsource::RequestStatus::Ok);
  auto& m = resp.responses.emplace();
  m["A"] = DataResponse{};
  // An entry without an error does not hide the cancelled one, and the cancellation is recognized
  // although it is wrapped.
  m["B"] = failed(Wrap("render: ", Canceled()));
  EXPECT_EQ(RequestStatusFromQueryDataResponse(&resp, nullptr),
            errsource::RequestStatus::Cancelled);
  // An ordinary error outranks a cancellation, so the status moves from cancelled to error
  // although "B" is still there.
  m["C"] = failed(NewError("bad"));
  EXPECT_EQ(RequestStatusFromQueryDataResponse(&resp, nullptr), errsource::RequestStatus::Error);
  const Error cancelled = Canceled();
  // A failed call has no response to look at, so the error decides and the response may be null.
  EXPECT_EQ(RequestStatusFromQueryDataResponse(nullptr, &cancelled),
            errsource::RequestStatus::Cancelled);
  EXPECT_EQ(RequestStatusFromQueryDataResponse(nullptr, nullptr), errsource::RequestStatus::Ok);
}

// Verifies the counter labels, including the source that the error-source middleware recorded.
TEST(MetricsMiddleware, CountsByEndpointStatusAndSource) {
  metrics::Registry registry;
  // The metrics middleware is listed first and is therefore the outer one. It can count only after
  // the error-source middleware inside it has recorded the source.
  Chain chain({NewMetricsMiddleware(registry, "corvane", false), NewErrorSourceMiddleware()});
  ASSERT_THAT(chain.handler->QueryData(Context::Background(), {}), Succeeds());

  // The call itself succeeds, but its one failed entry makes the request count as an error, with
  // that entry's source.
  chain.fake->query_response.responses.emplace()["A"] =
      failed(errsource::DownstreamError(NewError("x")));
  ASSERT_THAT(chain.handler->QueryData(Context::Background(), {}), Succeeds());

  chain.fake->fail = Canceled();
  // The fake never uses the sender; the call only needs one to be passed.
  CallResourceResponseSenderFunc sender([](const CallResourceResponse&) { return Ok(); });
  EXPECT_THAT(chain.handler->CallResource(Context::Background(), {}, sender),
              FailsWith("context canceled"));

  // The three calls differ in their labels, so each expected series has the value 1.
  Result<std::string> text = registry.WriteText();
  ASSERT_THAT(text, Succeeds());
  EXPECT_THAT(*text, HasSubstr("corvane_plugin_request_total{endpoint=\"queryData\",status=\"ok\","
                               "status_source=\"plugin\"} 1"));
  EXPECT_THAT(*text,
              HasSubstr("corvane_plugin_request_total{endpoint=\"queryData\",status=\"error\","
                        "status_source=\"downstream\"} 1"));
  EXPECT_THAT(*text, HasSubstr("corvane_plugin_request_total{endpoint=\"callResource\","
                               "status=\"cancelled\",status_source=\"downstream\"} 1"));
}

}  // namespace
}  // namespace cv::backend
