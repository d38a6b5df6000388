// Traffic capture through the real plugin against demo-graphite: the capture header in a data
// request's header map makes the answer carry a HAR 1.2 archive of the render exchanges, whose
// bodies are what Graphite sent; anything but the exact switch captures nothing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "graphite_e2e_support.h"

namespace e2e {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;

// Runs one plugin process and one demo-graphite for the whole suite and drives them in two ways.
// The first two tests send gRPC queries through the fixture's query(), which differ only in the
// headers passed in; the last one runs the cvhost executable, which is given the plugin's path and
// demo-graphite's URL. The archive comes back as an extra response beside those of the queries, so
// the tests look for it by its "__har__" key and by the number of responses.
constexpr const char* kCaptureHeader = "X-Corvane-HAR-Capture";

class HarE2E : public ::testing::Test {
 protected:
  // Starting both processes once keeps the tests quick, but state left in the plugin by one test
  // is seen by the next. Start may yield null, which SetUp turns into a failure of each test.
  static void SetUpTestSuite() {
    demo_ = new DemoGraphite(CV_DEMO_GRAPHITE_EXE);
    plugin_ = Plugin::Start(CV_PLUGIN_EXE).release();
  }
  // EXPECT rather than ASSERT, so that both deletes still run after a bad exit code. The plugin
  // goes before the server it queries.
  static void TearDownTestSuite() {
    if (plugin_ != nullptr) {
      EXPECT_EQ(plugin_->Shutdown(), 0) << plugin_->Stderr();
    }
    delete plugin_;
    delete demo_;
  }
  void SetUp() override {
    ASSERT_FALSE(demo_->url().empty()) << "demo-graphite did not start";
    ASSERT_NE(plugin_, nullptr);
    // Rounds down to a whole minute, then steps back one more: 10000 becomes 9960, then 9900. It
    // is fixed once per test, so two queries in one test ask for the same range even if the minute
    // turns between them.
    until_ = NowSeconds() / 60 * 60 - 60;
  }

  // Returns a value, so it can only use EXPECT: after a failed call the test goes on with whatever
  // resp holds.
  pluginv2::QueryDataResponse query(std::map<std::string, std::string> headers) {
    Plugin::QueryOptions o;
    o.from_s = until_ - 1800;
    o.until_s = until_;
    // The archive's key ends in this id, hence "__har__ds-3" below.
    o.ds_id = 3;
    o.headers = std::move(headers);
    pluginv2::QueryDataResponse resp;
    grpc::Status st = plugin_->QueryData(demo_->url(), queries_, o, resp);
    EXPECT_TRUE(st.ok()) << st.error_message();
    return resp;
  }

  static DemoGraphite* demo_;
  static Plugin* plugin_;
  int64_t until_ = 0;
  // B needs the j delimiter because its JSON contains )" which would end a plain raw string.
  const std::vector<Query> queries_ = {
      {"A", R"({"target":"demo.servers.web1.cpu.user"})"},
      {"B", R"j({"target":"sumSeries(demo.servers.*.memory.used)"})j"}};
};

DemoGraphite* HarE2E::demo_ = nullptr;
Plugin* HarE2E::plugin_ = nullptr;

TEST_F(HarE2E, CaptureAnswersAnArchiveOfEachRenderExchange) {
  const pluginv2::QueryDataResponse plain = query({});
  const pluginv2::QueryDataResponse captured = query({{kCaptureHeader, "true"}});

  // The queries' own answers are untouched by the capture.
  ASSERT_EQ(captured.responses_size(), 3);
  for (const char* ref_id : {"A", "B"}) {
    ASSERT_EQ(plain.responses().count(ref_id), 1u);
    ASSERT_EQ(captured.responses().count(ref_id), 1u);
    EXPECT_EQ(captured.responses().at(ref_id).SerializeAsString(),
              plain.responses().at(ref_id).SerializeAsString())
        << ref_id;
  }

  // The third response, next to A and B.
  ASSERT_EQ(captured.responses().count("__har__ds-3"), 1u);
  const pluginv2::DataResponse& har = captured.responses().at("__har__ds-3");
  EXPECT_EQ(har.error(), "");
  const cv::data::Frames frames = DecodeFrames(har);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0]->name, "__har__ds-3");
  // The frame carries no data; the archive travels in its custom metadata.
  EXPECT_TRUE(frames[0]->fields.empty());
  ASSERT_TRUE(frames[0]->meta.has_value());

  // The archive is JSON held as a string inside JSON, so it is parsed twice. A parser's next parse
  // invalidates its earlier results, hence one parser for each level.
  simdjson::dom::parser meta_parser, doc_parser;
  std::string_view har_text;
  ASSERT_EQ(meta_parser.parse(frames[0]->meta->custom)["har"].get_string().get(har_text),
            simdjson::SUCCESS)
      << frames[0]->meta->custom;
  const std::string document(har_text);
  simdjson::dom::element log = doc_parser.parse(document)["log"].value();
  EXPECT_EQ(log["version"].get_string().value(), "1.2");
  EXPECT_EQ(log["creator"]["name"].get_string().value(), "corvane-plugin-sdk");

  simdjson::dom::array entries = log["entries"].get_array().value();
  // One exchange per query.
  ASSERT_EQ(entries.size(), 2u);
  std::vector<std::string> posted;
  for (simdjson::dom::element e : entries) {
    EXPECT_EQ(e["request"]["method"].get_string().value(), "POST");
    EXPECT_THAT(std::string(e["request"]["url"].get_string().value()), EndsWith("/render"));
    const std::string body(e["request"]["postData"]["text"].get_string().value());
    posted.push_back(body);
    EXPECT_EQ(e["response"]["status"].get_int64().value(), 200);
    // The recorded answer is what Graphite sends for that very form.
    const HttpAnswer direct = Http(demo_->url() + "/render", body);
    EXPECT_EQ(e["response"]["content"]["text"].get_string().value(), direct.body);
  }
  // Compared in any order, since nothing here fixes which render request is recorded first. The
  // form is percent-encoded: ( is %28, * is %2A and ) is %29.
  EXPECT_THAT(posted, ::testing::UnorderedElementsAre(
                          HasSubstr("target=demo.servers.web1.cpu.user"),
                          HasSubstr("target=sumSeries%28demo.servers.%2A.memory.used%29")));

  // Comes last because GTEST_SKIP leaves the test at once; the checks above have run by then.
  const std::string node = CV_NODE;
  if (node.empty() || !std::filesystem::exists(CV_NODE_MODULES "/har-validator")) {
    GTEST_SKIP()
        << "node or har-validator absent: the archive was not checked against the HAR 1.2 schema";
  }
  TempDir dir;
  const std::string file = dir.path() + "/capture.har";
  WriteFile(file, document);
  const CommandResult check = RunCommand("NODE_PATH='" CV_NODE_MODULES "' '" + node +
                                         "' '" CV_HAR_CHECK_SCRIPT "' '" + file + "'");
  EXPECT_EQ(check.status, 0) << check.output;
}

TEST_F(HarE2E, OnlyTheExactSwitchCaptures) {
  // The first three vary the value, the last two the key: lower case, then an http_ prefix.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {kCaptureHeader, "True"},
      {kCaptureHeader, "1"},
      {kCaptureHeader, ""},
      {"x-corvane-har-capture", "true"},
      {"http_X-Corvane-HAR-Capture", "true"},
  };
  for (const auto& [key, value] : cases) {
    SCOPED_TRACE(key + ": " + value);
    const pluginv2::QueryDataResponse resp = query({{key, value}});
    // Just A and B, so an archive under some other key would be noticed too.
    EXPECT_EQ(resp.responses_size(), 2);
    for (const auto& [ref_id, r] : resp.responses())
      EXPECT_THAT(ref_id, ::testing::Not(HasSubstr("__har__")));
  }
}

// cvhost's --raw-header puts the switch into the header map as written, and --json-out prints every
// answer, the archive too.
TEST_F(HarE2E, CvhostSendsTheSwitchAndPrintsTheArchive) {
  const CommandResult r =
      RunCommand("CVHOST_PLUGIN='" CV_PLUGIN_EXE "' '" CV_CVHOST_EXE "' query --url '" +
                 demo_->url() + "' --from now-30m --json-out --raw-header " + kCaptureHeader +
                 ":true '{\"target\":\"demo.temperature\"}'");
  ASSERT_EQ(r.status, 0) << r.output;
  simdjson::dom::parser p;
  simdjson::dom::element doc;
  const std::string out = r.output.substr(r.output.find('{'));
  ASSERT_EQ(p.parse(out).get(doc), simdjson::SUCCESS) << r.output;
  EXPECT_EQ(doc["A"]["status"].get_int64().value(), 200);
  EXPECT_EQ(doc["A"]["frames"].get_array().value().size(), 1u);
  simdjson::dom::array har_frames;
  // The query on the command line names no refId and is answered as A; the archive's key ends in
  // cvhost-1 here, not ds-3.
  ASSERT_EQ(doc["__har__cvhost-1"]["frames"].get_array().get(har_frames), simdjson::SUCCESS)
      << r.output;
  ASSERT_EQ(har_frames.size(), 1u);
  std::string_view custom;
  ASSERT_EQ(har_frames.at(0)["schema"]["meta"]["custom"]["har"].get_string().get(custom),
            simdjson::SUCCESS);
  // The archive is still an escaped string in the printed JSON; get_string unescapes it, so plain
  // quotes match.
  EXPECT_THAT(std::string(custom), HasSubstr("\"version\":\"1.2\""));
}

}  // namespace
}  // namespace e2e
