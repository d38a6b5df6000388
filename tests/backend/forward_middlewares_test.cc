#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backend/forward_middlewares.h"
#include "backend/middleware_handler.h"
#include "fake_handler.h"
#include "httpclient/middleware.h"
#include "support/matchers.h"

namespace cv::backend {
namespace {

using ::testing::ElementsAre;
using test::Succeeds;

// The headers of one outgoing request made with the call's context by a client with `options`.
struct Outgoing {
  std::shared_ptr<testing::FakeHandler> fake = std::make_shared<testing::FakeHandler>();
  std::shared_ptr<Handler> chain =
      *HandlerFromMiddlewares(fake, {NewHeaderMiddleware(), NewAlertForwarderMiddleware()});
  Context seen = Context::Background();

  Outgoing() {
    fake->on_call = [this](const Context& ctx) { seen = ctx; };
  }

  httpclient::Header send(bool forward_http_headers, httpclient::Header already = {}) {
    httpclient::Options options;
    options.ForwardHTTPHeaders = forward_http_headers;
    httpclient::Header got;
    httpclient::RoundTripperPtr rt = httpclient::NewRoundTripperFunc(
        [&got](const Context&, httpclient::Request req) -> Result<httpclient::Response> {
          got = req.header;
          return Unexpected(NewError("not sent"));
        });
    httpclient::RoundTripperPtr chain_rt = httpclient::ContextualMiddleware()->Wrap(options, rt);
    httpclient::Request req;
    req.url = "http://graphite/render";
    req.header = std::move(already);
    (void)chain_rt->RoundTrip(seen, std::move(req));
    return got;
  }
};

TEST(HeaderMiddleware, ForwardsDataQueryHeadersToClientsThatAskForThem) {
  Outgoing o;
  QueryDataRequest q;
  q.Headers = StringHeaderMap{{"http_X-Trace-Tag", "t1"},
                              {"Authorization", "Bearer host"},
                              {"http_Content-Length", "99"},
                              {"http_X-Bad", "a\r\nInjected: 1"},
                              {"http_Bad Name", "x"}};
  ASSERT_THAT(o.chain->QueryData(Context::Background(), q), Succeeds());

  httpclient::Header h = o.send(true);
  EXPECT_EQ(h.Get("X-Trace-Tag"), "t1");
  EXPECT_EQ(h.Get("Authorization"), "Bearer host");
  EXPECT_FALSE(h.Has("Content-Length")) << "framing headers are the client's";
  EXPECT_FALSE(h.Has("X-Bad")) << "a value with a line break would inject headers";
  EXPECT_FALSE(h.Has("Bad Name"));

  httpclient::Header own;
  own.Set("Authorization", "Basic mine");
  EXPECT_EQ(o.send(true, own).Get("Authorization"), "Basic mine") << "the request's own wins";
  EXPECT_FALSE(o.send(false).Has("X-Trace-Tag")) << "clients without ForwardHTTPHeaders";
}

TEST(HeaderMiddleware, ResourceCallsForwardAllTheirHeaders) {
  Outgoing o;
  CallResourceRequest r;
  r.Headers = {{"Accept-Language", {"de", "en"}}};
  CallResourceResponseSenderFunc sender([](const CallResourceResponse&) { return Ok(); });
  ASSERT_THAT(o.chain->CallResource(Context::Background(), r, sender), Succeeds());
  EXPECT_THAT(*o.send(true).Values("Accept-Language"), ElementsAre("de", "en"));
}

TEST(AlertForwarder, SetsFromAlertWhateverTheClientOptions) {
  Outgoing o;
  QueryDataRequest q;
  q.Headers = StringHeaderMap{{"FromAlert", "true"}};
  ASSERT_THAT(o.chain->QueryData(Context::Background(), q), Succeeds());
  httpclient::Header prior;
  prior.Set("FromAlert", "false");
  EXPECT_EQ(o.send(false, prior).Get("Fromalert"), "true");

  Outgoing only_prefixed;
  q.Headers = StringHeaderMap{{"http_FromAlert", "true"}};
  ASSERT_THAT(only_prefixed.chain->QueryData(Context::Background(), q), Succeeds());
  EXPECT_FALSE(only_prefixed.send(false).Has("FromAlert"));
  EXPECT_EQ(only_prefixed.send(true).Get("FromAlert"), "true") << "forwarded as a plain header";
}

}  // namespace
}  // namespace cv::backend
