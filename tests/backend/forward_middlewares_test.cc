/*
 * Checks which headers of an incoming call end up on the HTTP requests made while it is handled. A
 * call goes through the header and alert middlewares to a fake handler, whose hook saves the
 * context. Outgoing::send then makes a client request with that context, and the contextual HTTP
 * middleware adds the headers it finds there. A test therefore runs the chain first and calls send
 * afterwards; before that, the context is the plain background one.
 */
#include "backend/forward_middlewares.h"

#include <algorithm>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backend/middleware_handler.h"
#include "fake_handler.h"
#include "httpclient/middleware.h"
#include "support/matchers.h"

namespace cv::backend {
namespace {

using test::Succeeds;
using ::testing::ElementsAre;

// The headers of one outgoing request made with the call's context by a client with `options`.
struct Outgoing {
  log::MemorySink sink;
  std::shared_ptr<testing::FakeHandler> fake = std::make_shared<testing::FakeHandler>();
  // Declared after sink and fake because its initializer uses both, and members are initialized in
  // the order of their declaration.
  std::shared_ptr<Handler> chain = *HandlerFromMiddlewares(
      fake, {NewHeaderMiddleware(log::NewLogger(sink)), NewAlertForwarderMiddleware()});
  Context seen = Context::Background();

  Outgoing() {
    // The hook writes through this, so the object must not be copied or moved once it is
    // constructed.
    fake->on_call = [this](const Context& ctx) {
      seen = ctx;
    };
  }

  // Returns the headers as the transport would see them. The argument already holds headers that
  // the request has before the middleware runs, which lets tests check which side wins.
  httpclient::Header send(bool forward_http_headers, httpclient::Header already = {},
                          bool cross_host_redirect = false) {
    httpclient::Options options;
    options.ForwardHTTPHeaders = forward_http_headers;
    httpclient::Header got;
    // The innermost transport only copies the headers and then fails, so no request leaves the
    // process. The error is expected, and send ignores it.
    httpclient::RoundTripperPtr rt = httpclient::NewRoundTripperFunc(
        [&got](const Context&, httpclient::Request req) -> Result<httpclient::Response> {
          got = req.header;
          return Unexpected(NewError("not sent"));
        });
    httpclient::RoundTripperPtr chain_rt = httpclient::ContextualMiddleware()->Wrap(options, rt);
    httpclient::Request req;
    req.url = "http://graphite/render";
    req.header = std::move(already);
    req.cross_host_redirect = cross_host_redirect;
    (void)chain_rt->RoundTrip(seen, std::move(req));
    return got;
  }
};

TEST(HeaderMiddleware, ForwardsDataQueryHeadersToClientsThatAskForThem) {
  Outgoing o;
  QueryDataRequest q;
  // Forwarded names come with the "http_" prefix, which is removed, while Authorization is
  // accepted without one. The last three entries have to be dropped.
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

// Values the client would refuse, or that would pass what servers and libcurl take, are dropped
// with a warning that names the header, and the rest of the call goes on.
TEST(HeaderMiddleware, DropsValuesTheRequestCannotCarryAndSaysWhy) {
  Outgoing o;
  const std::string big(1 << 20, 'b');
  // 61440 bytes are under the limit of 65536 for one value, so these headers can be dropped only
  // because of their sum.
  const std::string near_limit(60 * 1024, 'n');
  QueryDataRequest q;
  q.Headers = StringHeaderMap{{"X-Id-Token", "tok\x7f"},    {"http_X-Tab", "a\tb"},
                              {"http_X-Big", big},          {"http_X-Esc", "\x1b[0m"},
                              {"http_X-Fill1", near_limit}, {"http_X-Fill2", near_limit},
                              {"http_X-Fill3", near_limit}, {"http_X-Fill4", near_limit},
                              {"http_X-Fill5", near_limit}, {"http_X-Kept", "k"}};
  ASSERT_THAT(o.chain->QueryData(Context::Background(), q), Succeeds());

  httpclient::Header h = o.send(true);
  EXPECT_FALSE(h.Has("X-Id-Token"));
  EXPECT_FALSE(h.Has("X-Esc"));
  EXPECT_FALSE(h.Has("X-Big"));
  EXPECT_EQ(h.Get("X-Tab"), "a\tb") << "a tab is a valid part of a value";
  // The small header still gets through although a larger one was refused for lack of room.
  EXPECT_EQ(h.Get("X-Kept"), "k");
  int fills = 0;
  for (const char* name : {"X-Fill1", "X-Fill2", "X-Fill3", "X-Fill4", "X-Fill5"})
    fills += h.Has(name);
  // Four fills take 245760 of the 262144 bytes; a fifth would make it 307200.
  EXPECT_EQ(fills, 4) << "256 KiB in all";

  const std::vector<std::string> lines = o.sink.Lines();
  // Message, header and reason have to be on the same line, so a warning about another header
  // cannot satisfy the check.
  auto warned = [&](std::string_view header, std::string_view reason) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.find("\"@message\":\"Forwarded header dropped\"") != std::string::npos &&
             l.find(fmt::format("\"header\":\"{}\"", header)) != std::string::npos &&
             l.find(reason) != std::string::npos;
    });
  };
  EXPECT_TRUE(warned("X-Id-Token", "value holds a control character"));
  EXPECT_TRUE(warned("X-Esc", "value holds a control character"));
  EXPECT_TRUE(warned("X-Big", "value of 1048576 bytes is over the limit of 65536"));
  EXPECT_TRUE(warned("X-Fill5", "forwarded headers are over the limit of 262144 bytes in all"));
  // One warning for each dropped header and none for the tab, the four fills that fit, or X-Kept.
  EXPECT_EQ(lines.size(), 4u);
  // The search is case-sensitive, so the name X-Id-Token in a warning does not match "tok"; only
  // the value would.
  for (const std::string& l : lines)
    EXPECT_EQ(l.find("tok"), std::string::npos) << "no value is logged";
}

// A redirect to another host gets no forwarded credentials: they were sent for Graphite.
TEST(HeaderMiddleware, ForwardsNothingToAnotherHostOfARedirect) {
  Outgoing o;
  QueryDataRequest q;
  q.Headers = StringHeaderMap{
      {"Authorization", "Bearer host"}, {"Cookie", "session=1"}, {"http_X-Tag", "t"}};
  ASSERT_THAT(o.chain->QueryData(Context::Background(), q), Succeeds());
  // Shows first that the headers do reach the original host, so the empty result below is due to
  // the redirect. Even the harmless X-Tag is held back there.
  EXPECT_EQ(o.send(true).Get("Cookie"), "session=1");
  EXPECT_TRUE(o.send(true, {}, /*cross_host_redirect=*/true).Empty());
}

TEST(HeaderMiddleware, ResourceCallsForwardAllTheirHeaders) {
  Outgoing o;
  CallResourceRequest r;
  // Resource headers need no prefix, and a header with several values keeps all of them in order.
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
  // The alert flag replaces a value the request already has, the opposite of the rule for ordinary
  // forwarded headers. It is also set when the client does not ask for forwarding.
  prior.Set("FromAlert", "false");
  EXPECT_EQ(o.send(false, prior).Get("Fromalert"), "true");

  Outgoing only_prefixed;
  // With the prefix it is an ordinary header and not the alert flag, so it goes out only for
  // clients that forward headers.
  q.Headers = StringHeaderMap{{"http_FromAlert", "true"}};
  ASSERT_THAT(only_prefixed.chain->QueryData(Context::Background(), q), Succeeds());
  EXPECT_FALSE(only_prefixed.send(false).Has("FromAlert"));
  EXPECT_EQ(only_prefixed.send(true).Get("FromAlert"), "true") << "forwarded as a plain header";
}

}  // namespace
}  // namespace cv::backend
