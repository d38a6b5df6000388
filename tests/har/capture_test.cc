#include "har/capture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "har/har_json.h"
#include "httpclient/client.h"
#include "support/matchers.h"
#include "support/test_servers.h"

namespace cv::har {
namespace {

using cv::test::RawServer;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace har::testing;

// Answers each connection's one request with `response` and closes.
RawServer answering(std::string response, std::vector<std::string>* heads = nullptr,
                    std::mutex* mu = nullptr) {
  return RawServer([response = std::move(response), heads, mu](int fd) {
    std::string head;
    if (!RawServer::readHead(fd, &head)) return;
    if (heads != nullptr) {
      std::lock_guard lock(*mu);
      heads->push_back(head);
    }
    RawServer::sendAll(fd, response);
  });
}

std::string reply(std::string_view content_type, std::string_view body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: " + std::string(content_type) +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
         std::string(body);
}

httpclient::ClientPtr newClient() {
  auto client = httpclient::New(httpclient::Options{});
  EXPECT_THAT(client, test::Succeeds());
  return *client;
}

httpclient::Request get(std::string url) {
  httpclient::Request req;
  req.url = std::move(url);
  return req;
}

// What the caller reads of a GET: the body, or the error that ended the exchange or the body.
Result<std::string> fetch(httpclient::Client& client, const Context& ctx, httpclient::Request req) {
  auto resp = client.Do(ctx, std::move(req));
  if (!resp) return Unexpected(resp.error());
  std::string body;
  Status read = httpclient::ReadAll(ctx, *resp->body, body, size_t{1} << 30);
  resp->body->Close();
  if (!read) return Unexpected(read.error());
  return body;
}

TEST(Capture, RecordsEachExchangeWithSecretsRedacted) {
  RawServer json_server = answering(reply("application/json", R"([{"target":"a"}])"));
  RawServer binary_server = answering(reply("application/octet-stream", "\x89PNG\xff"));
  auto client = newClient();
  auto buffer = std::make_shared<Buffer>(0, 0);
  const Context ctx = WithCapture(Context::Background(), buffer);

  httpclient::Request first;
  first.url = json_server.url("/render?target=a&TOKEN=abc");
  first.header.Set("Authorization", "Bearer s3cret");
  first.header.Set("Cookie", "session=xyz");
  EXPECT_THAT(fetch(*client, ctx, std::move(first)), test::Succeeds(R"([{"target":"a"}])"));
  httpclient::Request second;
  second.method = "POST";
  second.url = binary_server.url("/render");
  second.header.Set("Content-Type", "application/x-www-form-urlencoded");
  second.body = "target=b";
  EXPECT_THAT(fetch(*client, ctx, std::move(second)), test::Succeeds(std::string("\x89PNG\xff")));

  ASSERT_EQ(buffer->Len(), 2u);
  auto doc = buffer->ToHARString();
  ASSERT_THAT(doc, test::Succeeds());
  EXPECT_THAT(*doc, ::testing::Not(HasSubstr("s3cret")));
  EXPECT_THAT(*doc, ::testing::Not(HasSubstr("xyz")));
  EXPECT_THAT(*doc, ::testing::Not(HasSubstr("abc")));
  simdjson::dom::parser parser;
  auto entries = Entries(ParseHAR(parser, *doc));
  ASSERT_EQ(entries.size(), 2u);
  const auto a = At(entries, 0), b = At(entries, 1);
  EXPECT_EQ(Text(a, "/request/url"), json_server.url("/render?target=a&TOKEN=REDACTED"));
  EXPECT_EQ(Text(a, "/request/queryString/1/value"), "REDACTED");
  EXPECT_EQ(Text(a, "/request/cookies/0/name"), "session");
  EXPECT_EQ(Text(a, "/request/cookies/0/value"), "REDACTED");
  EXPECT_EQ(Int(a, "/response/status"), 200);
  EXPECT_EQ(Text(a, "/response/statusText"), "200 OK");
  EXPECT_EQ(Text(a, "/response/content/text"), R"([{"target":"a"}])");
  EXPECT_EQ(Text(a, "/response/content/mimeType"), "application/json");
  bool saw_authorization = false;
  simdjson::dom::array headers;
  ASSERT_EQ(a.at_pointer("/request/headers").get(headers), simdjson::SUCCESS);
  for (auto h : headers) {
    if (Text(h, "/name") != "Authorization") continue;
    saw_authorization = true;
    EXPECT_EQ(Text(h, "/value"), "REDACTED");
  }
  EXPECT_TRUE(saw_authorization);

  EXPECT_EQ(Text(b, "/request/postData/text"), "target=b");
  EXPECT_EQ(Int(b, "/request/bodySize"), 8);
  EXPECT_EQ(Text(b, "/response/content/encoding"), "base64");
  EXPECT_EQ(Text(b, "/response/content/text"), "iVBOR/8=");
}

TEST(Capture, ABodyOverTheLimitReachesTheCallerWhole) {
  const std::string big(200000, 'x');
  RawServer server = answering(reply("text/plain", big));
  auto client = newClient();
  auto buffer = std::make_shared<Buffer>(16, 0);
  EXPECT_THAT(fetch(*client, WithCapture(Context::Background(), buffer), get(server.url())),
              test::Succeeds(big));
  simdjson::dom::parser parser;
  auto entries = Entries(ParseHAR(parser, *buffer->ToHARString()));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(Text(At(entries, 0), "/response/content/text"), std::string(16, 'x'));
  EXPECT_EQ(Int(At(entries, 0), "/response/content/size"), 16);
  EXPECT_EQ(Int(At(entries, 0), "/response/bodySize"), -1);
}

TEST(Capture, ABodyReadErrorReachesTheCallerAsWithoutCapture) {
  RawServer server =
      answering("HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\n0123456789");
  auto client = newClient();
  auto plain = fetch(*client, Context::Background(), get(server.url()));
  ASSERT_FALSE(plain);

  auto buffer = std::make_shared<Buffer>(0, 0);
  auto captured = fetch(*client, WithCapture(Context::Background(), buffer), get(server.url()));
  EXPECT_THAT(captured, test::FailsWith(plain.error().Text()));
  simdjson::dom::parser parser;
  auto entries = Entries(ParseHAR(parser, *buffer->ToHARString()));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(Text(At(entries, 0), "/response/content/text"), "0123456789");
  EXPECT_EQ(Int(At(entries, 0), "/response/bodySize"), -1);
}

TEST(Capture, TransportFailureGivesStatusZeroAndTheErrorInTheComment) {
  int port = 0;
  {
    port = RawServer([](int) {}).port();
  }  // closed again: nothing listens there
  auto client = newClient();
  auto buffer = std::make_shared<Buffer>(0, 0);
  auto got = fetch(*client, WithCapture(Context::Background(), buffer),
                   get("http://127.0.0.1:" + std::to_string(port) + "/render"));
  ASSERT_FALSE(got);
  simdjson::dom::parser parser;
  auto entries = Entries(ParseHAR(parser, *buffer->ToHARString()));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(Int(At(entries, 0), "/response/status"), 0);
  EXPECT_EQ(Int(At(entries, 0), "/response/bodySize"), -1);
  EXPECT_THAT(Text(At(entries, 0), "/comment"), StartsWith("transport error: "));
  EXPECT_THAT(got.error().Text(), HasSubstr(Text(At(entries, 0), "/comment").substr(17)));
}

TEST(Capture, QueryRecorderFeedsTheBuffer) {
  auto buffer = std::make_shared<Buffer>(0, 0);
  EXPECT_EQ(QueryRecorderFromContext(Context::Background()), nullptr);
  const Context ctx = WithCapture(Context::Background(), buffer);
  QueryRecorder* recorder = QueryRecorderFromContext(ctx);
  ASSERT_NE(recorder, nullptr);
  Interaction statement;
  statement.Kind = "sql.query";
  statement.Statement = "SELECT 1";
  recorder->Record(statement);
  EXPECT_EQ(buffer->Len(), 1u);
}

}  // namespace
}  // namespace cv::har
