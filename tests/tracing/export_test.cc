/*
 * Checks trace export in three stages: the exact OTLP bytes made from a span, the batch
 * processor's behaviour while its exporter is held shut, and the route from environment settings
 * to a test collector. The processor tests feed minimal spans to a gated exporter, whose counters
 * show what the worker thread has taken. The last test uses the default tracer, so it must run
 * SetupTracer before starting spans and ShutdownTracing before reading what the collector
 * received.
 */
#include <chrono>
#include <map>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "opentelemetry/proto/collector/trace/v1/trace_service.pb.h"
#include "support/matchers.h"
#include "tracing/batch_processor.h"
#include "tracing/otlp_exporter.h"
#include "tracing/setup.h"
#include "tracing/test_collector.h"
#include "tracing/tracing.h"

namespace cv::tracing {
namespace {

using std::chrono::milliseconds;
using test::Succeeds;
using testing::FindAttr;
using testing::FindSpan;

// Protobuf hands out raw bytes as std::string while HexOf takes uint8_t, so this views the same
// memory under the other type without copying it.
std::string hexOf(const std::string& bytes) {
  return HexOf(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

// The request of the OTLP known-answer vector, byte for byte.
TEST(FillExportRequest, MatchesTheCollectorWireFormat) {
  auto span = std::make_unique<SpanData>();
  TraceId trace{};
  SpanId id{};
  ASSERT_TRUE(ParseLowerHex("4bf92f3577b34da6a3ce929d0e0e4736", trace));
  ASSERT_TRUE(ParseLowerHex("00f067aa0ba902b7", id));
  span->context = SpanContext(trace, id, kFlagSampled);
  span->name = "op";
  span->kind = SpanKind::Server;
  span->start = Timestamp(std::chrono::nanoseconds(1700000000000000000));
  // One millisecond after the start. Both times are little-endian fixed64 on the wire: the start
  // is 00002a36fe9c9717 and the end 40423936fe9c9717.
  span->end = Timestamp(std::chrono::nanoseconds(1700000000001000000));
  // A zero on purpose: the value sits in a oneof, so it must still be written, as the 1800 after
  // the key 6e, and not left out like a plain zero field.
  span->attributes = {{"n", int64_t{0}}};
  span->status = StatusCode::Error;
  span->status_description = "x";
  span->scope = std::make_shared<InstrumentationScope>(InstrumentationScope{"lib", "1.0"});
  SpanBatch batch;
  batch.push_back(std::move(span));

  opentelemetry::proto::collector::trace::v1::ExportTraceServiceRequest request;
  FillExportRequest({{"service.name", std::string("svc")}}, batch, request);
  std::string wire;
  ASSERT_TRUE(request.SerializeToString(&wire));
  EXPECT_EQ(hexOf(wire),
            "0a730a170a150a0c736572766963652e6e616d6512050a0373766312580a0a0a"
            "036c69621203312e30124a0a104bf92f3577b34da6a3ce929d0e0e4736120800"
            "f067aa0ba902b72a026f7030023900002a36fe9c97174140423936fe9c97174a"
            "070a016e120218007a051201781802850101010000");
}

// An exporter that blocks until released, to fill the queue behind it.
class GateExporter final : public SpanExporter {
 public:
  Status Export(const Context& ctx, const SpanBatch& batch) override {
    std::unique_lock lock(mu_);
    // Counted before the wait, so a test can see that the worker holds a batch while it is still
    // stuck here. The wait releases the mutex, which lets Exported() and Open() in.
    exported_ += batch.size();
    ++calls_;
    // Cancellation is polled, as a network call would notice it.
    while (!open_ && !ctx.Done()) cv_.wait_for(lock, milliseconds(5));
    // Reached through Open() or through cancellation alike: with fail_ unset, even a cancelled
    // export reports success.
    if (fail_) return Unexpected(NewError("collector down"));
    return Ok();
  }
  Status Shutdown(const Context&) override { return Ok(); }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  size_t Exported() {
    std::lock_guard lock(mu_);
    return exported_;
  }
  bool fail_ = false;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  size_t exported_ = 0;
  int calls_ = 0;
};

// Scope, times and attributes keep their defaults, since GateExporter looks only at the size of a
// batch.
std::unique_ptr<SpanData> someSpan() {
  auto data = std::make_unique<SpanData>();
  data->context = SpanContext(NewTraceId(), NewSpanId(), kFlagSampled);
  data->name = "s";
  return data;
}

TEST(BatchSpanProcessor, DropsAndCountsWhenTheQueueIsFullAndNeverBlocksTheCaller) {
  auto exporter = std::make_shared<GateExporter>();
  // Set before the processor exists, because Export reads it on the worker's thread.
  exporter->fail_ = true;
  // The 5 s schedule is far longer than the 500 ms wait below, so the first export has to come
  // from a batch filling up at two spans.
  BatchSpanProcessor processor(exporter, {.max_queue_size = 4,
                                          .max_export_batch_size = 2,
                                          .schedule_delay = milliseconds(5000),
                                          .export_timeout = milliseconds(30000)});
  processor.OnEnd(someSpan());
  processor.OnEnd(someSpan());  // a full batch: the worker takes both and blocks in the exporter
  for (int i = 0; i < 50 && exporter->Exported() < 2; ++i) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  // The queue must be empty again before the burst; spans still waiting in it would take up room
  // and change the number dropped.
  ASSERT_EQ(exporter->Exported(), 2u);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 10; ++i) processor.OnEnd(someSpan());
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(500));
  // With the worker stuck, 4 of the 10 spans fit in the queue and the other 6 are dropped.
  EXPECT_EQ(processor.Dropped(), 6u);

  exporter->Open();
  auto [ctx, cancel] = Context::Background().WithTimeout(std::chrono::seconds(5));
  EXPECT_THAT(processor.ForceFlush(ctx), Succeeds());
  // The 2 spans held at the gate plus the 4 queued ones; in batches of two that makes 3 exports,
  // each of which fails.
  EXPECT_EQ(exporter->Exported(), 6u);
  EXPECT_EQ(processor.ExportFailures(), 3u);  // the failures stay here
  EXPECT_THAT(processor.Shutdown(ctx), Succeeds());
}

// A collector that never answers cannot hold the shutdown past its deadline.
TEST(BatchSpanProcessor, ShutdownKeepsItsDeadline) {
  auto exporter = std::make_shared<GateExporter>();
  BatchSpanProcessor processor(exporter);
  processor.OnEnd(someSpan());
  auto [ctx, cancel] = Context::Background().WithTimeout(milliseconds(200));
  const auto start = std::chrono::steady_clock::now();
  // The gate is never opened, so Export can return only once its context is done. It then returns
  // Ok, as does the exporter's own Shutdown, so the error expected here has to come from the
  // processor.
  EXPECT_FALSE(processor.Shutdown(ctx).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

// The whole path from the environment to a collector: resource, scope, parent links, and the
// last batch flushed by the shutdown long before the 5 s schedule.
TEST(SetupTracer, ExportsToTheCollectorAndFlushesOnShutdown) {
  tracing::testing::TestCollector collector;
  // std::less<> lets the lookup below search with a string_view without building a string.
  std::map<std::string, std::string, std::less<>> env = {
      {"CV_INSTANCE_OTLP_ADDRESS", collector.Address()},
      {"CV_INSTANCE_OTLP_SAMPLER_PARAM", "1"},
      {"CV_PLUGIN_VERSION", "9.9.9"}};
  log::MemorySink sink;
  SetupOptions options;
  options.env = [&](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(name);
    return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  options.logger = log::NewLogger(sink);
  options.build_info = [] {
    return Result<PluginBuildInfo>(PluginBuildInfo{"graphite", ""});
  };
  ASSERT_THAT(SetupTracer("graphite", {{"custom", std::string("yes")}}, options), Succeeds());
  ASSERT_EQ(sink.Lines().size(), 2u);
  EXPECT_THAT(sink.Lines()[0], ::testing::HasSubstr(R"("@message":"Tracing enabled")"));
  // The setting arrives as the text "1" and is logged as a number, without quotes.
  EXPECT_THAT(sink.Lines()[1], ::testing::HasSubstr(R"("samplerParam":1)"));

  auto [ctx, parent] = DefaultTracer()->Start(Context::Background(), "parent");
  // Starting from the context returned with the parent is what links the two spans.
  auto [child_ctx, child] = DefaultTracer()->Start(ctx, "child");
  child->SetAttributes({{"text", std::string("t")},
                        {"int", int64_t{7}},
                        {"float", 1.5},
                        {"flag", true},
                        {"list", std::vector<std::string>{"a", "b"}}});
  // This one call accounts for both the error status and the single exception event checked below.
  Error(*child, NewError("boom"));
  child->End();
  parent->End();

  ShutdownTracing(std::chrono::seconds(5), log::NewLogger(sink));
  const auto spans = collector.Spans();
  ASSERT_EQ(spans.size(), 2u);
  const auto* p = FindSpan(spans, "parent");
  const auto* c = FindSpan(spans, "child");
  ASSERT_TRUE(p != nullptr && c != nullptr);
  EXPECT_EQ(c->trace_id(), p->trace_id());
  EXPECT_EQ(c->parent_span_id(), p->span_id());
  EXPECT_TRUE(p->parent_span_id().empty());
  // Bit 0 is the sampled flag; bit 8 says that it is known whether the parent is remote, and the
  // clear bit 9 that it is not. The known-answer vector ends with the same value, as 01010000.
  EXPECT_EQ(p->flags(), 0x101u);
  EXPECT_EQ(c->status().code(), opentelemetry::proto::trace::v1::Status::STATUS_CODE_ERROR);
  EXPECT_EQ(c->status().message(), "boom");
  ASSERT_EQ(c->events_size(), 1);
  EXPECT_EQ(c->events(0).name(), "exception");
  // A protobuf getter for a oneof member that is not set returns its default, so these non-default
  // values check each attribute's type as well.
  EXPECT_EQ(FindAttr(*c, "int")->int_value(), 7);
  EXPECT_EQ(FindAttr(*c, "float")->double_value(), 1.5);
  EXPECT_TRUE(FindAttr(*c, "flag")->bool_value());
  EXPECT_EQ(FindAttr(*c, "list")->array_value().values(1).string_value(), "b");
  // The local root carries the identifier that profiles are labelled with.
  ASSERT_NE(FindAttr(*p, "emberlog.profile.id"), nullptr);
  // The span id travels as raw bytes, the attribute as their hex text.
  EXPECT_EQ(FindAttr(*p, "emberlog.profile.id")->string_value(), hexOf(p->span_id()));
  EXPECT_EQ(FindAttr(*c, "emberlog.profile.id"), nullptr);

  const auto requests = collector.Requests();
  // A reference into `requests`, which therefore has to stay in scope for the checks below.
  const auto& rs = requests.at(0).resource_spans(0);
  std::map<std::string, std::string> resource;
  for (const auto& kv : rs.resource().attributes()) resource[kv.key()] = kv.value().string_value();
  EXPECT_EQ(resource["service.name"], "graphite");
  EXPECT_EQ(resource["service.version"], "9.9.9");
  EXPECT_EQ(resource["custom"], "yes");
  EXPECT_EQ(resource["telemetry.sdk.language"], "cpp");
  // A missing key fails here too, since operator[] would insert an empty string for it.
  EXPECT_FALSE(resource["process.runtime.version"].empty());
  EXPECT_EQ(rs.scope_spans(0).scope().name(), "graphite");
}

}  // namespace
}  // namespace cv::tracing
