// Archives written by the capture, checked by har-validator (a reader nobody here wrote) against
// the HAR 1.2 schema. Skips when node or the package is not installed in tools/node.
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <sys/wait.h>

#include "har/buffer.h"
#include "support/matchers.h"

namespace cv::har {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The environment variable wins over the compiled-in path of the same name. Set but empty counts
// as unset, so exporting it blank falls back to the macro.
std::string nodeModules() {
  const char* env = std::getenv("CV_NODE_MODULES");
  return env != nullptr && *env != '\0' ? env : CV_NODE_MODULES;
}

// Each answer made here also carries a Set-Cookie header, so response cookies reach the archive
// with every status used below.
Result<httpclient::Response> answer(int status, std::string status_text, std::string body,
                                    std::string content_type) {
  httpclient::Response resp;
  resp.status_code = status;
  resp.status = std::move(status_text);
  resp.header.Set("Content-Type", std::move(content_type));
  resp.header.Add("Set-Cookie", "sid=1; Path=/");
  resp.body = httpclient::NewStringBody(std::move(body));
  return resp;
}

// Every kind of entry: a form POST with cookies and secrets, a binary answer cut at the body
// limit, a transport failure, a reported statement and a failed one, one over the total limit.
std::string everyKindOfEntry() {
  // The first number is the body limit: the nine-byte binary answer below is one byte past it. The
  // second is the total limit that the last entry has to exceed, so longer bodies added earlier
  // would change which entry goes over.
  Buffer buffer(8, 120);
  // A leap day, one nanosecond past 23:00 UTC, so the timestamps have to cope with both 29
  // February and a fraction finer than a millisecond.
  const Instant start = std::chrono::sys_days{std::chrono::year{2024} / 2 / 29} + 23h + 1ns;

  httpclient::Request post;
  post.method = "POST";
  post.url = "http://user:pw@graphite:8080/render?format=json&api_key=k&target=a%2Cb";
  post.header.Set("Content-Type", "application/x-www-form-urlencoded");
  post.header.Set("Cookie", "a=1; b=2");
  post.header.Set("Authorization", "Basic dTpw");
  post.body = "target=sum(a.*)&from=-1h";
  auto ok = answer(200, "200 OK", R"([{"target":"a","datapoints":[[1,2]]}])", "application/json");
  buffer.AddEntry(Context::Background(), post, buffer.DrainRequestBody(post), ok, start, 12ms);

  httpclient::Request get;
  get.url = "http://graphite/render?target=x";
  auto binary =
      answer(500, "500 Internal Server Error",
             std::string("\x1f\x8b\x08\x00\xff\xfe\xfd\xfc\xfb", 9), "application/octet-stream");
  buffer.AddEntry(Context::Background(), get, {}, binary, start + 1s, 1500us);

  // No response exists for this entry, only an error, so the archive has to fill the schema's
  // required response from nothing.
  Result<httpclient::Response> refused = Unexpected(NewError("dial tcp: connection refused"));
  buffer.AddEntry(Context::Background(), get, {}, refused, start + 2s, 1ms);

  Interaction statement;
  statement.Kind = "sql.query";
  statement.StartedAt = start + 3s;
  statement.Duration = 3ms;
  statement.DatasourceUID = "uid/1";
  statement.DatasourceType = "postgres";
  statement.RefID = "A";
  statement.Statement = "SELECT * FROM t WHERE a < $1";
  statement.Args = {"<b>"};
  statement.FrameCount = 1;
  statement.RowCount = 10;
  buffer.AddQueryInteraction(statement);
  // The same statement goes in a second time with only Err changed, so its row and frame counts
  // stay beside the error.
  statement.Err = "relation \"t\" does not exist";
  buffer.AddQueryInteraction(statement);

  auto over = answer(200, "200 OK", "past the total limit", "text/plain");
  buffer.AddEntry(Context::Background(), get, {}, over, start + 4s, 1ms);

  // EXPECT rather than ASSERT, because ASSERT returns without a value and this function returns a
  // string. On failure the caller gets empty text.
  auto doc = buffer.ToHARString();
  EXPECT_THAT(doc, test::Succeeds());
  return doc ? *doc : "";
}

TEST(HARConformance, DocumentsPassTheHARSchema) {
  const std::string node = CV_NODE;
  // CMake's find commands leave a value ending in NOTFOUND when the search fails, so that counts
  // as missing just like an empty one.
  if (node.empty() || node.ends_with("NOTFOUND")) GTEST_SKIP() << "node is not installed";
  if (!fs::exists(fs::path(nodeModules()) / "har-validator"))
    GTEST_SKIP() << "har-validator is not installed in " << nodeModules();

  const fs::path dir = fs::path(::testing::TempDir()) / "har_conformance";
  fs::create_directories(dir);
  const fs::path file = dir / "every_kind.har";
  // The temporary stream closes at the end of this statement, which flushes the archive before the
  // command below opens it.
  std::ofstream(file) << everyKindOfEntry();

  const std::string command = "NODE_PATH='" + nodeModules() + "' '" + node + "' '" +
                              CV_HAR_CHECK_SCRIPT + "' '" + file.string() + "'";
  const int rc = std::system(command.c_str());
  // std::system returns a wait status, not an exit code. WEXITSTATUS means something only after a
  // normal exit, so this check must stop the test first.
  ASSERT_TRUE(WIFEXITED(rc)) << command;
  EXPECT_EQ(WEXITSTATUS(rc), 0) << command;
}

}  // namespace
}  // namespace cv::har
