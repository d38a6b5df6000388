// The call path through the real executable: host calls pass the services, the default chain and
// the automatic instance manager into a test data source, and come back as the host expects.
#include <chrono>
#include <cstdio>
#include <tuple>
#include <variant>

#include <gmock/gmock.h>
#include <grpcpp/client_context.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include "data/frame.h"
#include "data/frame_json.h"
#include "plugin/grpc_controller.grpc.pb.h"
#include "plugin_process.h"
#include "pluginv2/backend.grpc.pb.h"

namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// One plugin process and one channel serve the whole suite, so instances and counters persist from
// test to test. The tests therefore use separate data source ids (10, 20 and 21, 30, 40 and 41,
// 50); reusing an id could pick up an instance another test has built.
class BackendE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    cvhost::LaunchOptions o;
    o.executable = CV_TESTDS_EXE;
    o.env["corvane_plugin_type"] = "datasource";
    o.env["PLUGIN_PROTOCOL_VERSIONS"] = "2";
    o.env["PLUGIN_MULTIPLEX_GRPC"] = std::nullopt;
    o.env["PLUGIN_CLIENT_CERT"] = std::nullopt;
    auto p = cvhost::PluginProcess::Start(std::move(o));
    ASSERT_TRUE(p.has_value()) << p.error().Text();
    // The fixture takes ownership before the handshake is read. If that step fails, the process's
    // error output can still go into the message and teardown still has a pointer to delete.
    process_ = std::move(*p).release();
    auto h = process_->ReadHandshake();
    ASSERT_TRUE(h.has_value()) << h.error().Text() << process_->Stderr();
    auto c = process_->Connect(*h);
    ASSERT_TRUE(c.has_value());
    channel_ = new std::shared_ptr<grpc::Channel>(*c);
  }

  static void TearDownTestSuite() {
    // A null channel means setup did not get as far as connecting, so there is nothing to send a
    // shutdown over. Otherwise the process is asked to stop, and exit code 0 within ten seconds is
    // the proof of an orderly end; the status of the call itself is not examined.
    if (channel_ != nullptr) {
      plugin::Empty in, out;
      grpc::ClientContext ctx;
      plugin::GRPCController::NewStub(*channel_)->Shutdown(&ctx, in, &out);
      EXPECT_EQ(process_->Wait(10000ms), 0) << process_->Stderr();
    }
    delete channel_;
    delete process_;
  }

  static void withDeadline(grpc::ClientContext& ctx) {
    // The deadline is a fixed point in time, so it is set just before the call. It turns a hanging
    // plugin into a failed call instead of a stuck test run.
    ctx.set_deadline(std::chrono::system_clock::now() + 10s);
  }

  // The id also determines the uid and URL, so id 10 gives "ds-10" and a host named graphite-10.
  // The update time stands for the version of the settings: raising it for the same id is how a
  // test asks for a new instance. The JSON settings let a test request a source that cannot be
  // built.
  static pluginv2::PluginContext pluginContext(int64_t ds_id, int64_t updated_ms,
                                               std::string json_data = "{}") {
    pluginv2::PluginContext pc;
    pc.set_orgid(1);
    pc.set_pluginid("graphite");
    auto* ds = pc.mutable_datasourceinstancesettings();
    ds->set_id(ds_id);
    ds->set_uid("ds-" + std::to_string(ds_id));
    ds->set_url("http://graphite-" + std::to_string(ds_id));
    ds->set_lastupdatedms(updated_ms);
    ds->set_jsondata(std::move(json_data));
    return pc;
  }

  // Sends one query, refId A, over the range 1000 to 2000 ms. The status is returned unchecked so
  // that the caller decides how to treat a failure, and the frames arrive in out in the requested
  // encoding.
  static grpc::Status queryData(const pluginv2::PluginContext& pc, pluginv2::DataFrameFormat format,
                                pluginv2::QueryDataResponse& out) {
    pluginv2::QueryDataRequest req;
    *req.mutable_plugincontext() = pc;
    req.set_format(format);
    auto* q = req.add_queries();
    q->set_refid("A");
    q->set_json("{\"target\":\"a.b\"}");
    q->mutable_timerange()->set_fromepochms(1000);
    q->mutable_timerange()->set_toepochms(2000);
    grpc::ClientContext ctx;
    withDeadline(ctx);
    return pluginv2::Data::NewStub(*channel_)->QueryData(&ctx, req, &out);
  }

  // The number of the instance that answered, read from the JSON frame.
  static int64_t instanceFor(int64_t ds_id, int64_t updated_ms) {
    pluginv2::QueryDataResponse out;
    grpc::Status st = queryData(pluginContext(ds_id, updated_ms), pluginv2::JSON, out);
    EXPECT_TRUE(st.ok()) << st.error_message();
    // EXPECT_TRUE records the failure but does not stop the function. Leaving here avoids looking
    // up "A" in a response that a failed call never filled.
    if (!st.ok()) return -1;
    cv::data::Frame frame;
    EXPECT_TRUE(cv::data::UnmarshalJSON(out.responses().at("A").frames(0), frame).has_value());
    // The test source puts its instance number in the first row of the first field. It has to be
    // an int64_t, since std::get throws for any other alternative.
    auto [value, ok] = frame.ConcreteAt(0, 0);
    EXPECT_TRUE(ok);
    return std::get<int64_t>(value);
  }

  // Static because suite setup and teardown run without a test object. Raw pointers have no
  // destructor to run at program exit, so the lifetime ends in teardown.
  static cvhost::PluginProcess* process_;
  static std::shared_ptr<grpc::Channel>* channel_;
};

cvhost::PluginProcess* BackendE2E::process_ = nullptr;
std::shared_ptr<grpc::Channel>* BackendE2E::channel_ = nullptr;

TEST_F(BackendE2E, QueryDataAnswersFramesInArrowAndJSON) {
  pluginv2::QueryDataResponse arrow;
  ASSERT_TRUE(queryData(pluginContext(10, 1), pluginv2::ARROW, arrow).ok());
  const auto& a = arrow.responses().at("A");
  EXPECT_EQ(a.status(), 200);
  ASSERT_EQ(a.frames_size(), 1);
  // The Arrow file format carries this marker at both ends, so finding it twice shows that the
  // frame arrived whole and not as a bare stream.
  EXPECT_EQ(a.frames(0).substr(0, 6), "ARROW1");
  EXPECT_EQ(a.frames(0).substr(a.frames(0).size() - 6), "ARROW1");

  pluginv2::QueryDataResponse json;
  ASSERT_TRUE(queryData(pluginContext(10, 1), pluginv2::JSON, json).ok());
  const std::string& frame = json.responses().at("A").frames(0);
  EXPECT_THAT(frame, HasSubstr("\"refId\":\"A\""));
  // The URL comes from the settings and a.b from the query, so both parts of the request reached
  // the data source.
  EXPECT_THAT(frame, HasSubstr("http://graphite-10"));
  EXPECT_THAT(frame, HasSubstr("a.b"));
}

TEST_F(BackendE2E, OneInstancePerDataSourceRenewedOnNewSettings) {
  // The steps build on each other: the same settings reuse the instance, another id gets its own,
  // and a newer update time replaces the instance of id 20. The last two calls show that the new
  // one is kept and that id 21 was not disturbed by the renewal.
  const int64_t first = instanceFor(20, 100);
  EXPECT_EQ(instanceFor(20, 100), first);
  const int64_t other = instanceFor(21, 100);
  EXPECT_NE(other, first);
  const int64_t renewed = instanceFor(20, 200);
  EXPECT_NE(renewed, first);
  EXPECT_NE(renewed, other);
  EXPECT_EQ(instanceFor(20, 200), renewed);
  EXPECT_EQ(instanceFor(21, 100), other);
}

TEST_F(BackendE2E, ChunkedQueryAndStreamsAreUnimplemented) {
  pluginv2::QueryChunkedDataRequest req;
  *req.mutable_plugincontext() = pluginContext(30, 1);
  req.add_queries()->set_refid("A");
  grpc::ClientContext ctx;
  withDeadline(ctx);
  auto reader = pluginv2::Data::NewStub(*channel_)->QueryChunkedData(&ctx, req);
  pluginv2::QueryChunkedDataResponse msg;
  // On a server stream the call's error is not visible when the reader is created. Read returns
  // false first, and Finish then delivers the status.
  EXPECT_FALSE(reader->Read(&msg)) << "no message before the status";
  grpc::Status st = reader->Finish();
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(st.error_message(), "unimplemented");

  pluginv2::SubscribeStreamRequest sub;
  *sub.mutable_plugincontext() = pluginContext(30, 1);
  sub.set_path("live");
  pluginv2::SubscribeStreamResponse sub_out;
  // A client context serves a single call, so the second call needs its own, with its own
  // deadline.
  grpc::ClientContext sctx;
  withDeadline(sctx);
  st = pluginv2::Stream::NewStub(*channel_)->SubscribeStream(&sctx, sub, &sub_out);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(st.error_message(), "unimplemented");
}

TEST_F(BackendE2E, HealthCheckOfAnUnbuildableDataSourceAnswersError) {
  pluginv2::CheckHealthRequest req;
  *req.mutable_plugincontext() = pluginContext(40, 1, "{\"mode\":\"broken\"}");
  pluginv2::CheckHealthResponse out;
  grpc::ClientContext ctx;
  withDeadline(ctx);
  grpc::Status st = pluginv2::Diagnostics::NewStub(*channel_)->CheckHealth(&ctx, req, &out);
  // The call itself succeeds; the failure to build the instance is reported inside the response as
  // an ERROR status with the reason. A query lacking its settings, by contrast, fails as a call.
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(out.status(), pluginv2::CheckHealthResponse::ERROR);
  EXPECT_EQ(out.message(), "invalid settings: the data source is broken");

  pluginv2::CheckHealthRequest good;
  *good.mutable_plugincontext() = pluginContext(41, 1);
  grpc::ClientContext gctx;
  withDeadline(gctx);
  ASSERT_TRUE(pluginv2::Diagnostics::NewStub(*channel_)->CheckHealth(&gctx, good, &out).ok());
  EXPECT_EQ(out.status(), pluginv2::CheckHealthResponse::OK);
}

TEST_F(BackendE2E, CallWithoutDataSourceSettingsFails) {
  pluginv2::QueryDataRequest req;
  // The plugin context is left out on purpose. Without data source settings there is nothing to
  // choose an instance by, and the error surfaces as the status of the call.
  req.add_queries()->set_refid("A");
  pluginv2::QueryDataResponse out;
  grpc::ClientContext ctx;
  withDeadline(ctx);
  grpc::Status st = pluginv2::Data::NewStub(*channel_)->QueryData(&ctx, req, &out);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(st.error_message(), "data source instance settings cannot be nil");
  EXPECT_TRUE(st.error_details().empty()) << "an error without source carries no detail";
}

TEST_F(BackendE2E, ResourceCallAndMetrics) {
  pluginv2::CallResourceRequest req;
  *req.mutable_plugincontext() = pluginContext(50, 1);
  req.set_method("GET");
  req.set_path("x");
  req.set_url("/x?y=1");
  grpc::ClientContext ctx;
  withDeadline(ctx);
  auto reader = pluginv2::Resource::NewStub(*channel_)->CallResource(&ctx, req);
  pluginv2::CallResourceResponse msg;
  ASSERT_TRUE(reader->Read(&msg));
  EXPECT_EQ(msg.code(), 200);
  EXPECT_EQ(msg.body(), "GET /x?y=1");
  EXPECT_FALSE(reader->Read(&msg));
  EXPECT_TRUE(reader->Finish().ok());

  pluginv2::CollectMetricsRequest mreq;
  pluginv2::CollectMetricsResponse mout;
  grpc::ClientContext mctx;
  withDeadline(mctx);
  ASSERT_TRUE(pluginv2::Diagnostics::NewStub(*channel_)->CollectMetrics(&mctx, mreq, &mout).ok());
  const std::string& text = mout.metrics().prometheus();
  EXPECT_THAT(text,
              HasSubstr("corvane_plugin_request_total{endpoint=\"callResource\",status=\"ok\","
                        "status_source=\"plugin\"} 1"));
  EXPECT_THAT(text, HasSubstr("plugins_datasource_instances_total"));
  EXPECT_THAT(text, HasSubstr("grpc_server_handled_total"));
}

}  // namespace

namespace {

// The host emulator's data-source commands against the test build of the entry.
std::pair<int, std::string> runCvhost(const std::string& args) {
  // The command goes through a shell, so arguments holding JSON or wildcards have to be quoted by
  // the caller. Error output is merged into the captured text, which lets tests match messages
  // from either stream.
  const std::string cmd =
      std::string(CV_CVHOST_EXE) + " --plugin " + CV_TESTDS_EXE + " " + args + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // The pipe has been read to its end by now, so the child cannot be stuck on a full pipe while
  // pclose waits for it. The result is a wait status, not an exit code: it is decoded on a normal
  // exit and becomes -1 otherwise, for example after a signal.
  const int status = pclose(p);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

TEST(CvhostCommands, QueryCheckResourceMetrics) {
  auto [rc, out] =
      runCvhost("query --url http://g:1 --from now-5m --to now '{\"target\":\"x.y\"}'");
  EXPECT_EQ(rc, 0) << out;
  EXPECT_THAT(out, HasSubstr("A: status 200, 1 frame(s)"));
  EXPECT_THAT(out, HasSubstr("instance (number) | query (string)"));
  EXPECT_THAT(out, HasSubstr("{\"target\":\"x.y\"} | http://g:1"));

  std::tie(rc, out) = runCvhost("check --url http://g --settings '{\"broken\":true}'");
  EXPECT_EQ(rc, 1);
  EXPECT_THAT(out,
              HasSubstr("status: ERROR\nmessage: invalid settings: the data source is broken"));

  std::tie(rc, out) = runCvhost("resource --url http://g --path /metrics/find --query 'query=*'");
  EXPECT_EQ(rc, 0) << out;
  EXPECT_THAT(out, HasSubstr("status: 200\nContent-Type: text/plain\n\nGET /metrics/find?query=*"));

  std::tie(rc, out) = runCvhost("metrics");
  EXPECT_EQ(rc, 0);
  EXPECT_THAT(out, HasSubstr("plugins_active_instances 0"));

  std::tie(rc, out) = runCvhost("query --url http://g --from yesterday '{}'");
  EXPECT_EQ(rc, 2) << "a time that does not parse is a usage error";
}

}  // namespace
