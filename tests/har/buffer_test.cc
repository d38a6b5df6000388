#include "har/buffer.h"

#include <deque>
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "har/document.h"
#include "support/matchers.h"

namespace cv::har {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

constexpr Instant kStart =
    std::chrono::sys_days{std::chrono::year{2024} / 5 / 1} + 10h + 20min + 30s + 500ms;

// A body that yields the given chunks, then ends or fails, and records whether it was closed.
class ScriptedBody final : public httpclient::BodyReader {
 public:
  ScriptedBody(std::deque<std::string> chunks, std::optional<Error> failure, bool* closed)
      : chunks_(std::move(chunks)), failure_(std::move(failure)), closed_(closed) {}
  Result<size_t> Read(const Context&, std::span<char> out) override {
    if (chunks_.empty()) {
      if (failure_) return Unexpected(*failure_);
      return 0;
    }
    std::string& c = chunks_.front();
    const size_t n = std::min(out.size(), c.size());
    std::copy_n(c.begin(), n, out.begin());
    c.erase(0, n);
    if (c.empty()) chunks_.pop_front();
    return n;
  }
  void Close() override { *closed_ = true; }

 private:
  std::deque<std::string> chunks_;
  std::optional<Error> failure_;
  bool* closed_;
};

// Everything a reader gets from `body`, and the error it ends with, if any.
std::pair<std::string, std::optional<std::string>> readAll(httpclient::BodyReader& body) {
  std::string got;
  char buf[3];
  for (;;) {
    auto n = body.Read(Context::Background(), buf);
    if (!n) return {got, n.error().Text()};
    if (*n == 0) return {got, std::nullopt};
    got.append(buf, *n);
  }
}

std::string entriesOf(const Buffer& buffer) {
  auto doc = buffer.ToHARString();
  EXPECT_THAT(doc, test::Succeeds());
  const std::string prefix =
      R"({"log":{"version":"1.2","creator":{"name":"corvane-plugin-sdk","version":"1.0"},"entries":[)";
  EXPECT_TRUE(doc->starts_with(prefix)) << *doc;
  EXPECT_TRUE(doc->ends_with("]}}")) << *doc;
  return doc->substr(prefix.size(), doc->size() - prefix.size() - 3);
}

TEST(JSONStringLength, CountsEscapesAsWritten) {
  const std::pair<std::string_view, size_t> cases[] = {
      {"", 2},
      {"abc", 5},
      {"\b\t\n\f\r\"\\", 2 + 7 * 2},
      {"<&>", 2 + 3 * 6},
      {std::string_view("\x01\x1f", 2), 2 + 2 * 6},
      {"\u00e9", 2 + 2},      // two-byte letter
      {"\U0001F600", 2 + 4},  // four-byte emoji
      {"\u2028\u2029\ufffd", 2 + 3 * 6},
      {"\xff", 2 + 6},              // invalid byte
      {"\xe2\x82", 2 + 2 * 6},      // cut sequence: each byte on its own
      {"\xed\xa0\x80", 2 + 3 * 6},  // surrogate
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(JSONStringLength(in), want) << Quote(in);
}

TEST(FormatRFC3339Nano, DropsTrailingZeros) {
  EXPECT_EQ(FormatRFC3339Nano(kStart), "2024-05-01T10:20:30.5Z");
  EXPECT_EQ(FormatRFC3339Nano(kStart - 500ms), "2024-05-01T10:20:30Z");
  EXPECT_EQ(FormatRFC3339Nano(kStart + 1ns), "2024-05-01T10:20:30.500000001Z");
  EXPECT_EQ(FormatRFC3339Nano(Instant{}), "1970-01-01T00:00:00Z");
}

TEST(DrainBody, CompleteBodyIsReplayedFromMemory) {
  Buffer buffer(8, 0);
  bool closed = false;
  httpclient::BodyPtr body = std::make_unique<ScriptedBody>(std::deque<std::string>{"abc", "defgh"},
                                                            std::nullopt, &closed);
  const CapturedBody got = buffer.DrainBody(Context::Background(), body, -1);
  EXPECT_EQ(got.View(), "abcdefgh");  // exactly the limit is complete
  EXPECT_FALSE(got.incomplete);
  EXPECT_TRUE(closed);
  EXPECT_EQ(readAll(*body), std::make_pair(std::string("abcdefgh"), std::optional<std::string>()));
}

TEST(DrainBody, LongerBodyIsCutAndTheCallerStillReadsAll) {
  Buffer buffer(4, 0);
  bool closed = false;
  httpclient::BodyPtr body = std::make_unique<ScriptedBody>(
      std::deque<std::string>{"abcdefgh", "ijk"}, std::nullopt, &closed);
  const CapturedBody got = buffer.DrainBody(Context::Background(), body, 11);
  EXPECT_EQ(got.View(), "abcd");
  EXPECT_TRUE(got.incomplete);
  EXPECT_FALSE(closed);
  EXPECT_EQ(readAll(*body),
            std::make_pair(std::string("abcdefghijk"), std::optional<std::string>()));
  body->Close();
  EXPECT_TRUE(closed);
}

TEST(DrainBody, ReadErrorIsReplayedAfterTheBytesBeforeIt) {
  Buffer buffer(100, 0);
  bool closed = false;
  httpclient::BodyPtr body =
      std::make_unique<ScriptedBody>(std::deque<std::string>{"abc"}, UnexpectedEof(), &closed);
  const CapturedBody got = buffer.DrainBody(Context::Background(), body, 50);
  EXPECT_EQ(got.View(), "abc");
  EXPECT_TRUE(got.incomplete);
  EXPECT_TRUE(closed);
  EXPECT_EQ(readAll(*body),
            std::make_pair(std::string("abc"), std::optional<std::string>(UnexpectedEof().Text())));
  // The same error, not just the same text, on every later read.
  char c;
  auto again = body->Read(Context::Background(), std::span<char>(&c, 1));
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), UnexpectedEof()));
}

TEST(DrainRequestBody, CutsAtTheLimitAndLeavesTheRequestWhole) {
  Buffer buffer(4, 0);
  httpclient::Request req;
  req.body = "target=a.b";
  const CapturedBody got = buffer.DrainRequestBody(req);
  EXPECT_EQ(got.View(), "targ");
  EXPECT_TRUE(got.incomplete);
  EXPECT_EQ(req.body, "target=a.b");
  req.body.clear();
  EXPECT_EQ(buffer.DrainRequestBody(req).data, nullptr);
}

TEST(Document, HTTPEntryRedactsSecretsAndKeepsTheBodyForTheCaller) {
  Buffer buffer(0, 0);
  httpclient::Request req;
  req.method = "POST";
  req.url = "http://u:pw@graphite:8080/render?target=a.b&Token=t1&x=%zz";
  req.header.Set("Authorization", "Bearer s3cret");
  req.header.Set("Cookie", "a=1; b=2");
  req.header.Set("Content-Type", "application/x-www-form-urlencoded");
  req.header.Set("X-Trace", "<1>");
  req.body = "from=-1h";
  httpclient::Response resp;
  resp.status_code = 302;
  resp.status = "302 Found";
  resp.header.Set("Content-Type", "text/plain");
  resp.header.Set("Location", "/elsewhere");
  resp.header.Add("Set-Cookie", "sid=abc; Path=/");
  resp.header.Add("Set-Cookie", "bad");
  resp.body = httpclient::NewStringBody("moved");
  Result<httpclient::Response> result = std::move(resp);

  buffer.AddEntry(Context::Background(), req, buffer.DrainRequestBody(req), result, kStart, 2500us);

  EXPECT_EQ(
      entriesOf(buffer),
      R"({"startedDateTime":"2024-05-01T10:20:30.5Z","time":2.5,"request":{"method":"POST",)"
      R"("url":"http://u:REDACTED@graphite:8080/render?target=a.b\u0026Token=REDACTED\u0026x=%zz",)"
      R"("httpVersion":"HTTP/1.1","headers":[{"name":"Authorization","value":"REDACTED"},)"
      R"({"name":"Content-Type","value":"application/x-www-form-urlencoded"},)"
      R"({"name":"Cookie","value":"REDACTED"},{"name":"X-Trace","value":"\u003c1\u003e"}],)"
      R"("queryString":[{"name":"target","value":"a.b"},{"name":"Token","value":"REDACTED"}],)"
      R"("cookies":[{"name":"a","value":"REDACTED"},{"name":"b","value":"REDACTED"}],)"
      R"("postData":{"mimeType":"application/x-www-form-urlencoded","text":"from=-1h"},)"
      R"("bodySize":8,"headersSize":-1},"response":{"status":302,"statusText":"302 Found",)"
      R"("httpVersion":"HTTP/1.1","headers":[{"name":"Content-Type","value":"text/plain"},)"
      R"({"name":"Location","value":"/elsewhere"},{"name":"Set-Cookie","value":"REDACTED"},)"
      R"({"name":"Set-Cookie","value":"REDACTED"}],"cookies":[{"name":"sid","value":"REDACTED"}],)"
      R"("content":{"size":5,"mimeType":"text/plain","text":"moved"},"redirectURL":"/elsewhere",)"
      R"("bodySize":5,"headersSize":-1},"cache":{},"timings":{"send":0,"wait":2.5,"receive":0}})");
  ASSERT_TRUE(result);
  EXPECT_EQ(readAll(*result->body).first, "moved");
}

TEST(Document, TransportErrorEntry) {
  Buffer buffer(0, 0);
  httpclient::Request req;
  req.url = "http://127.0.0.1:1/render";
  Result<httpclient::Response> result = Unexpected(NewError("dial tcp: connection refused"));
  buffer.AddEntry(Context::Background(), req, {}, result, kStart, 1ms);
  EXPECT_EQ(
      entriesOf(buffer),
      R"({"startedDateTime":"2024-05-01T10:20:30.5Z","time":1,"request":{"method":"GET",)"
      R"("url":"http://127.0.0.1:1/render","httpVersion":"HTTP/1.1","headers":[],)"
      R"("queryString":[],"cookies":[],"bodySize":0,"headersSize":-1},"response":{"status":0,)"
      R"("statusText":"","httpVersion":"","headers":[],"cookies":[],)"
      R"("content":{"size":0,"mimeType":"","text":""},"redirectURL":"","bodySize":-1,)"
      R"("headersSize":-1},"cache":{},"timings":{"send":0,"wait":1,"receive":0},)"
      R"("comment":"transport error: dial tcp: connection refused"})");
}

TEST(Document, BinaryBodiesAreBase64AndCutAtTheBodyLimit) {
  Buffer buffer(4, 0);
  httpclient::Request req;
  req.url = "http://graphite/render";
  httpclient::Response resp;
  resp.status_code = 200;
  // Valid UTF-8 as a whole, but the cut ends inside the two-byte letter: written as Base64.
  resp.body = httpclient::NewStringBody("abc\xc3\xa9");
  Result<httpclient::Response> result = std::move(resp);
  buffer.AddEntry(Context::Background(), req, {}, result, kStart, 1ms);
  EXPECT_THAT(entriesOf(buffer),
              ::testing::HasSubstr(
                  R"("content":{"size":4,"mimeType":"","text":"YWJjww==","encoding":"base64"},)"
                  R"("redirectURL":"","bodySize":-1,)"));
  EXPECT_EQ(readAll(*result->body).first, "abc\xc3\xa9");
}

TEST(Document, QueryEntries) {
  Buffer buffer(0, 0);
  Interaction ok;
  ok.Kind = "sql.query";
  ok.StartedAt = kStart;
  ok.Duration = 1500us;
  ok.DatasourceUID = "ds 1";
  ok.DatasourceType = "postgres";
  ok.RefID = "A&B";
  ok.Statement = "SELECT 1";
  ok.Args = {"x<y"};
  ok.FrameCount = 1;
  ok.RowCount = 3;
  buffer.AddQueryInteraction(ok);
  Interaction failed;
  failed.StartedAt = kStart;
  failed.Duration = 1ms;
  failed.Statement = "SELECT";
  failed.StatementTruncated = true;
  failed.Err = "syntax error";
  buffer.AddQueryInteraction(failed);
  EXPECT_EQ(
      entriesOf(buffer),
      R"({"startedDateTime":"2024-05-01T10:20:30.5Z","time":1.5,"request":{"method":"QUERY",)"
      R"("url":"sql://postgres/ds%201?refId=A%26B","httpVersion":"","headers":[],"queryString":[],)"
      R"("cookies":[],"postData":{"mimeType":"application/sql","text":"SELECT 1"},"bodySize":8,)"
      R"("headersSize":-1},"response":{"status":200,"statusText":"OK","httpVersion":"",)"
      R"("headers":[],"cookies":[],"content":{"size":29,"mimeType":"application/json",)"
      R"("text":"{\"frameCount\":1,\"rowCount\":3}"},"redirectURL":"","bodySize":29,)"
      R"("headersSize":-1},"cache":{},"timings":{"send":0,"wait":1.5,"receive":0},)"
      R"("_query":{"version":1,"kind":"sql.query","datasourceUid":"ds 1",)"
      R"("datasourceType":"postgres","refId":"A\u0026B","args":["x\u003cy"],"frameCount":1,)"
      R"("rowCount":3}},)"
      R"({"startedDateTime":"2024-05-01T10:20:30.5Z","time":1,"request":{"method":"QUERY",)"
      R"("url":"query://datasource/","httpVersion":"","headers":[],"queryString":[],"cookies":[],)"
      R"("postData":{"mimeType":"application/sql","text":"SELECT"},"bodySize":-1,)"
      R"("headersSize":-1},"response":{"status":0,"statusText":"","httpVersion":"","headers":[],)"
      R"("cookies":[],"content":{"size":0,"mimeType":"","text":""},"redirectURL":"",)"
      R"("bodySize":-1,"headersSize":-1},"cache":{},"timings":{"send":0,"wait":1,"receive":0},)"
      R"("comment":"query error: syntax error","_query":{"version":1,"kind":"",)"
      R"("statementTruncated":true,"frameCount":0,"rowCount":0,"error":"syntax error"}})");
}

// Payloads: a response text "0123456789" counts 12, an empty text 2; a query's error and each
// argument count too.
TEST(TotalLimit, AnEntryThatWouldPassItKeepsItsMetadataButNotItsPayload) {
  Buffer buffer(0, 30);
  auto addResponse = [&](std::string body) {
    httpclient::Request req;
    req.url = "http://graphite/render";
    httpclient::Response resp;
    resp.status_code = 200;
    resp.header.Set("Content-Type", "application/json");
    resp.body = httpclient::NewStringBody(std::move(body));
    Result<httpclient::Response> result = std::move(resp);
    buffer.AddEntry(Context::Background(), req, {}, result, kStart, 1ms);
    return readAll(*result->body).first;
  };
  EXPECT_EQ(addResponse("0123456789"), "0123456789");              // 12
  EXPECT_EQ(addResponse("abcdefghijklmnop"), "abcdefghijklmnop");  // 12 + 18 = 30: still fits
  EXPECT_EQ(buffer.Retained(), 30);
  EXPECT_EQ(addResponse("x"), "x");  // 3 would pass 30: dropped, the empty text's 2 counted
  EXPECT_EQ(buffer.Retained(), 32);

  Interaction statement;
  statement.Kind = "sql";
  statement.Args = {"1", "2"};
  statement.Err = "e";
  buffer.AddQueryInteraction(statement);
  EXPECT_EQ(buffer.Retained(), 32 + 2 + 3 + 2);  // content "", post text "", error; args dropped
  EXPECT_EQ(buffer.Len(), 4u);

  const std::string doc = entriesOf(buffer);
  EXPECT_THAT(doc, ::testing::HasSubstr(R"("text":"0123456789")"));
  EXPECT_THAT(doc, ::testing::HasSubstr(R"("text":"abcdefghijklmnop")"));
  // The third entry: size and body size as received, no text.
  EXPECT_THAT(
      doc, ::testing::HasSubstr(R"("content":{"size":1,"mimeType":"application/json","text":""},)"
                                R"("redirectURL":"","bodySize":1,)"));
  EXPECT_THAT(
      doc, ::testing::HasSubstr(R"("kind":"sql","argsTruncated":true,"frameCount":0,"rowCount":0,)"
                                R"("error":"e"})"));
  EXPECT_THAT(doc, ::testing::Not(::testing::HasSubstr(R"("args")")));
}

TEST(TotalLimit, Base64TextsCountTheirEncodedLength) {
  Buffer buffer(0, 10);
  httpclient::Request req;
  req.url = "http://graphite/render";
  req.body = "\xff\xfe\xfd\xfc";  // "//79/A==": 8 + 2 quotes
  httpclient::Response resp;
  resp.status_code = 204;
  resp.body = httpclient::NewStringBody("");
  Result<httpclient::Response> result = std::move(resp);
  buffer.AddEntry(Context::Background(), req, buffer.DrainRequestBody(req), result, kStart, 1ms);
  // 10 for the post text plus 2 for the empty content text passes 10: both texts dropped.
  EXPECT_EQ(buffer.Retained(), 4);
  EXPECT_THAT(entriesOf(buffer), ::testing::HasSubstr(R"("postData":{"mimeType":"","text":""},)"
                                                      R"("bodySize":4,)"));
}

}  // namespace
}  // namespace cv::har
