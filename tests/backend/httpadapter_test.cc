/*
 * Checks the adapter that turns a resource call into an HTTP-style request for a router and the
 * router's writes into response messages, and with it the content type detection. Call::run builds
 * an adapter around a given router, keeps the request the router saw and collects the messages
 * sent. The tests then compare both ends, the rebuilt request and the messages. A request refused
 * for its URL or method must reach neither the router nor the sender.
 */
#include "backend/httpadapter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backend/sniff.h"
#include "support/matchers.h"

namespace cv::backend::httpadapter {
namespace {

using test::FailsWith;
using test::Succeeds;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

struct Call {
  // Messages pile up over several runs of one Call, while `seen` holds just the latest request.
  std::vector<CallResourceResponse> sent;
  Request seen;

  Status run(CallResourceRequest req, std::function<void(ResponseWriter&, const Request&)> router) {
    auto adapter =
        New(std::make_shared<HttpHandlerFunc>([&, router](ResponseWriter& w, const Request& r) {
          seen = r;
          router(w, r);
        }));
    CallResourceResponseSenderFunc sender([this](const CallResourceResponse& r) {
      sent.push_back(r);
      return Ok();
    });
    return adapter->CallResource(Context::Background(), req, sender);
  }
};

CallResourceRequest get(std::string path, std::string url) {
  CallResourceRequest r;
  r.Method = "GET";
  r.Path = std::move(path);
  r.URL = std::move(url);
  return r;
}

TEST(HttpAdapter, ResponsesFromWhatTheRouterWrites) {
  {
    Call c;
    ASSERT_THAT(c.run(get("/x", "/x"), [](ResponseWriter&, const Request&) {}), Succeeds());
    ASSERT_EQ(c.sent.size(), 1u);
    EXPECT_EQ(c.sent[0].Status, 200);
    EXPECT_THAT(c.sent[0].Headers, IsEmpty());
    EXPECT_EQ(c.sent[0].Body, "");
  }
  {
    Call c;
    ASSERT_THAT(c.run(get("/x", "/x"),
                      [](ResponseWriter& w, const Request&) {
                        w.WriteHeader(404);
                        w.Write("{\"message\":\"no\"}");
                      }),
                Succeeds());
    ASSERT_EQ(c.sent.size(), 1u);
    EXPECT_EQ(c.sent[0].Status, 404);
    EXPECT_FALSE(c.sent[0].Headers.contains("Content-Type")) << "no sniffing after WriteHeader";
    EXPECT_EQ(c.sent[0].Body, "{\"message\":\"no\"}");
  }
  {
    Call c;
    ASSERT_THAT(c.run(get("/x", "/x"),
                      [](ResponseWriter& w, const Request&) { w.Write("<html><p>hi</p></html>"); }),
                Succeeds());
    EXPECT_THAT(c.sent[0].Headers.at("Content-Type"), ElementsAre("text/html; charset=utf-8"));
  }
  {
    Call c;
    ASSERT_THAT(c.run(get("/x", "/x"),
                      [](ResponseWriter& w, const Request&) {
                        w.Header().Set("content-type", "application/json");
                        w.Write("a");
                        // Flush sends the status, the headers and "a" as the first message. What
                        // follows goes out with status 0 and no headers, so the header set after
                        // it is lost.
                        w.Flush();
                        w.Header().Set("X-Late", "not sent");
                        w.Write("b");
                      }),
                Succeeds());
    ASSERT_EQ(c.sent.size(), 2u);
    EXPECT_EQ(c.sent[0].Status, 200);
    EXPECT_THAT(c.sent[0].Headers.at("Content-Type"), ElementsAre("application/json"));
    EXPECT_EQ(c.sent[0].Body, "a");
    EXPECT_EQ(c.sent[1].Status, 0);
    EXPECT_THAT(c.sent[1].Headers, IsEmpty());
    EXPECT_EQ(c.sent[1].Body, "b");
  }
}

TEST(HttpAdapter, RebuildsTheRequest) {
  struct Case {
    std::string path, url, want_target;
  };
  // The target follows the URL rather than the path: "api/x" with "/api/x?q=1" gives "/api/x?q=1".
  // An empty URL becomes "/", and a fragment is dropped, so "/f?x=1#frag" gives "/f?x=1".
  const Case cases[] = {{"api/x", "/api/x?q=1", "/api/x?q=1"},
                        {"/a", "/a", "/a"},
                        {"", "", "/"},
                        {"/f", "/f?x=1#frag", "/f?x=1"}};
  for (const Case& tc : cases) {
    Call c;
    ASSERT_THAT(c.run(get(tc.path, tc.url), [](ResponseWriter&, const Request&) {}), Succeeds());
    EXPECT_EQ(c.seen.target, tc.want_target) << tc.path << " " << tc.url;
  }

  Call c;
  CallResourceRequest r = get("/p", "/p");
  r.Headers = {{"x-lower", {"1"}}, {"X-Canon", {"2", "3"}}};
  ASSERT_THAT(c.run(r, [](ResponseWriter&, const Request&) {}), Succeeds());
  // An empty Body on the call arrives as no body rather than as an empty one.
  EXPECT_FALSE(c.seen.body.has_value());
  EXPECT_THAT(c.seen.headers.at("x-lower"), ElementsAre("1"));
  // Header() looks up the canonical form of the name, so "x-canon" finds "X-Canon", whereas an
  // entry stored as "x-lower" has to be reached by its exact key. With two values, "2" and "3", it
  // returns the first.
  EXPECT_EQ(c.seen.Header("X-Lower"), "") << "names are kept as the host sent them";
  EXPECT_EQ(c.seen.Header("x-canon"), "2");

  r.Body = "payload";
  r.Method = "POST";
  ASSERT_THAT(c.run(r, [](ResponseWriter&, const Request&) {}), Succeeds());
  EXPECT_EQ(c.seen.body, "payload");
  EXPECT_EQ(c.seen.method, "POST");
}

TEST(HttpAdapter, RejectsBadURLAndMethodSendingNothing) {
  // The expected texts hold a backslash and an n, not a line break, because the error quotes the
  // URL with escapes. A password in the URL is masked as "***" in the message.
  const std::pair<std::string, std::string> bad_urls[] = {
      {"/p%zz", R"(parse "/p%zz": invalid URL escape "%zz")"},
      {"/p\n", R"(parse "/p\n": net/url: invalid control character in URL)"},
      {"http://[::1/version", R"(parse "http://[::1/version": missing ']' in host)"},
      {"http://a b/x", R"(parse "http://a b/x": invalid character " " in host name)"},
      {"http://u:secret@a b/x",
       R"(parse "http://u:***@a b/x": invalid character " " in host name)"},
  };
  for (const auto& [url, want] : bad_urls) {
    Call c;
    bool served = false;
    EXPECT_THAT(c.run(get("/p", url), [&](ResponseWriter&, const Request&) { served = true; }),
                FailsWith(want));
    EXPECT_FALSE(served) << url;
    EXPECT_THAT(c.sent, IsEmpty()) << url;
  }
  Call c;
  CallResourceRequest r = get("/p", "/p");
  r.Method = "GE T";
  EXPECT_THAT(c.run(r, [](ResponseWriter&, const Request&) {}),
              FailsWith("net/http: invalid method \"GE T\""));
  EXPECT_THAT(c.sent, IsEmpty());
}

TEST(DetectContentType, FollowsTheSniffingTable) {
  using namespace std::string_literals;
  // Strings with NUL bytes need the `s` suffix, since conversion from a plain literal would stop
  // at the first NUL. "\x0B" is split from "b" because a hex escape takes in the hex digits that
  // follow it.
  const std::pair<std::string, std::string> cases[] = {
      {"", "text/plain; charset=utf-8"},
      {"  \n<p>hi", "text/html; charset=utf-8"},
      {"<!doctype HTML ", "text/html; charset=utf-8"},
      {"<HTML", "text/plain; charset=utf-8"},
      {"<br/>", "text/plain; charset=utf-8"},
      {"\n <?xml ver", "text/xml; charset=utf-8"},
      {"<?XML", "text/plain; charset=utf-8"},
      {" %PDF-1.4", "text/plain; charset=utf-8"},
      {"%PDF-1.4", "application/pdf"},
      {"\xEF\xBB\xBF", "text/plain; charset=utf-8"},
      {"\xFE\xFF\x00\x41"s, "text/plain; charset=utf-16be"},
      {"\x00\x00\x00\x18"
       "ftypmp42\x00\x00\x00\x00"
       "mp42isom"s,
       "video/mp4"},
      {std::string(34, '\xAB') + "LP", "application/vnd.ms-fontobject"},
      {"\x1F\x8B\x08"s + std::string(31, '\0') + "LP", "application/vnd.ms-fontobject"},
      {"\x00"
       "asm\x01\x00\x00\x00"s,
       "application/wasm"},
      {"{\"a\":1}", "text/plain; charset=utf-8"},
      {"a\x0B"
       "b",
       "application/octet-stream"},
      {std::string(512, 'a') + '\0', "text/plain; charset=utf-8"},
      {std::string(511, 'a') + '\0', "application/octet-stream"},
  };
  // Leading blanks are skipped for the markup entries but not for "%PDF-", and "<HTML" with
  // nothing after it stays plain text. Detection looks at the first 512 bytes: a NUL after 511
  // letters makes the input binary, while after 512 letters it goes unnoticed.
  for (const auto& [in, want] : cases) EXPECT_EQ(DetectContentType(in), want) << in;
}

}  // namespace
}  // namespace cv::backend::httpadapter
