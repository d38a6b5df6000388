/*
 * Checks that starting a span through the profile-linked provider labels the calling thread, that
 * ending it puts the earlier labels back, and that CPU samples taken in between carry them. Linked
 * wraps a test provider around an in-memory exporter, so labels can be compared with the exported
 * spans. Labels belong to a thread and outlast a test, so tests that compare them exactly clear
 * them first.
 */
#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "profiling/cpu_profiler.h"
#include "profiling/labels.h"
#include "profiling/testing/profile_reading.h"
#include "tracing/memory_exporter.h"
#include "tracing/profiling_link.h"

namespace {

// Kept out of line so that samples can be found under its name. The volatile variable stops the
// compiler from removing the arithmetic.
__attribute__((noinline)) double SpinInsideSpan(std::chrono::milliseconds how_long) {
  volatile double x = 1;
  const auto end = std::chrono::steady_clock::now() + how_long;
  while (std::chrono::steady_clock::now() < end) {
    for (int i = 0; i < 1000; ++i) x = x * 1.0000001 + 0.5;
  }
  return x;
}

}  // namespace

namespace cv::tracing {
namespace {

using profiling::LabelSet;
using ::testing::IsEmpty;
using ::testing::Not;

struct Linked {
  std::shared_ptr<testing::MemoryExporter> exporter = std::make_shared<testing::MemoryExporter>();
  std::shared_ptr<TracerProvider> provider;
  std::shared_ptr<Tracer> tracer;
  explicit Linked(SamplerPtr sampler = nullptr) {
    provider = NewProfileLinkedTracerProvider(testing::NewTestProvider(exporter, sampler));
    tracer = provider->GetTracer("test");
  }
  // Gives the first exported span of that name, or nullopt if there is none.
  std::optional<SpanData> exported(std::string_view name) {
    for (SpanData& s : exporter->Spans()) {
      if (s.name == name) return std::move(s);
    }
    return std::nullopt;
  }
};

TEST(ProfileLink, ChildSpanLabelsNameTheRootAndOnlyTheRootCarriesTheProfileId) {
  profiling::SetThreadLabels({});
  Linked t;
  auto [root_ctx, root] = t.tracer->Start(Context::Background(), "sdk.queryData");
  const std::string root_id = root->GetSpanContext().SpanIdHex();
  const std::string trace_id = root->GetSpanContext().TraceIdHex();
  const LabelSet root_labels{
      {"span_name", "sdk.queryData"}, {"span_id", root_id}, {"trace_id", trace_id}};
  EXPECT_EQ(profiling::ThreadLabels(), root_labels);
  ASSERT_NE(RootSpanFromContext(root_ctx), nullptr);
  EXPECT_EQ(RootSpanFromContext(root_ctx)->span_id, root_id);

  auto [child_ctx, child] = t.tracer->Start(root_ctx, "graphite.render");
  EXPECT_NE(child->GetSpanContext().SpanIdHex(), root_id);
  // The child names the root: samples of the whole call group under one span.
  EXPECT_EQ(profiling::ThreadLabels(), root_labels);
  EXPECT_EQ(profiling::LabelsFromContext(child_ctx), root_labels);

  // Ending the child must put back what was there when it started, the root's labels, rather than
  // clear the thread.
  child->End();
  EXPECT_EQ(profiling::ThreadLabels(), root_labels);
  root->End();
  EXPECT_EQ(profiling::ThreadLabels(), LabelSet{});

  const std::optional<SpanData> root_data = t.exported("sdk.queryData");
  const std::optional<SpanData> child_data = t.exported("graphite.render");
  ASSERT_TRUE(root_data && child_data);
  // The attribute equals the span_id label, which is what ties the exported root to its samples.
  // The child's id appears in no label, so it gets no attribute.
  const AttributeValue* id = FindAttribute(root_data->attributes, kProfileIdAttribute);
  ASSERT_NE(id, nullptr);
  EXPECT_EQ(*id, AttributeValue(root_id));
  EXPECT_EQ(FindAttribute(child_data->attributes, kProfileIdAttribute), nullptr);
}

TEST(ProfileLink, EndingTheSpanOfTheContextRestoresLabels) {
  profiling::SetThreadLabels({});
  Linked t;
  auto [ctx, span] = t.tracer->Start(Context::Background(), "sdk.checkHealth");
  EXPECT_FALSE(profiling::ThreadLabels().empty());
  // Ends the span through the context instead of the returned handle; both ways must restore the
  // labels.
  SpanFromContext(ctx)->End();
  EXPECT_EQ(profiling::ThreadLabels(), LabelSet{});
}

TEST(ProfileLink, UnsampledSpansLabelOnlyTheirName) {
  profiling::SetThreadLabels({});
  Linked t(NeverSample());
  auto [ctx, span] = t.tracer->Start(Context::Background(), "sdk.callResource");
  EXPECT_EQ(profiling::ThreadLabels(), (LabelSet{{"span_name", "sdk.callResource"}}));
  span->End();
  // Without a name there is nothing to label, so the context gets no root span either.
  auto [ctx2, nameless] = t.tracer->Start(Context::Background(), "");
  EXPECT_EQ(RootSpanFromContext(ctx2), nullptr);
  EXPECT_EQ(profiling::ThreadLabels(), LabelSet{});
  nameless->End();
}

TEST(ProfileLink, CpuSamplesTakenInsideASpanCarryItsLabels) {
  Linked t;
  std::atomic<bool> stop{false};
  std::string root_id;
  std::atomic<bool> started{false};
  std::thread worker([&] {
    auto [ctx, span] = t.tracer->Start(Context::Background(), "sdk.queryData");
    root_id = span->GetSpanContext().SpanIdHex();
    started = true;
    while (!stop) SpinInsideSpan(std::chrono::milliseconds(50));
    span->End();
  });
  while (!started) std::this_thread::yield();
  // Profiling starts only after the worker has set its labels, and the span ends only after stop
  // is set, so each sample in SpinInsideSpan falls inside the span. The result is checked after
  // the join because an early return would destroy a joinable thread and terminate the process.
  auto cpu = profiling::ProfileCpu(Context::Background(), std::chrono::seconds(1));
  stop = true;
  worker.join();
  ASSERT_TRUE(cpu.has_value()) << cpu.error().Text();

  const auto spinning = profiling::testing::SamplesIn(*cpu, "SpinInsideSpan");
  // An empty list would let the loop below pass without checking a label.
  ASSERT_THAT(spinning, Not(IsEmpty()));
  for (const auto* s : spinning) {
    const auto labels = profiling::testing::StringLabels(*cpu, *s);
    EXPECT_EQ(labels.at("span_name"), "sdk.queryData");
    EXPECT_EQ(labels.at("span_id"), root_id);
    EXPECT_EQ(labels.at("trace_id").size(), 32u);
  }
}

}  // namespace
}  // namespace cv::tracing
