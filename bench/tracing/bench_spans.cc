// Span start+end with five attributes on the SDK provider with sampling on, as the call path makes
// them: spans per second per thread, for 1 and several threads. The spans go through the batching
// processor to an exporter that discards them, so the figure is the cost a call pays, not the
// network's.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "tracing/batch_processor.h"
#include "tracing/sdk.h"

namespace {

using cv::tracing::SpanBatch;

class DiscardExporter final : public cv::tracing::SpanExporter {
 public:
  cv::Status Export(const cv::Context&, const SpanBatch& batch) override {
    exported += batch.size();
    return cv::Ok();
  }
  cv::Status Shutdown(const cv::Context&) override { return cv::Ok(); }
  std::atomic<uint64_t> exported{0};
};

double spansPerSecond(cv::tracing::Tracer& tracer, const cv::Context& parent, int spans) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < spans; ++i) {
    auto [ctx, span] = tracer.Start(parent, "graphite query");
    span->SetAttribute("refId", std::string("A"));
    span->SetAttribute("target", std::string("servers.*.cpu.load"));
    span->SetAttribute("from", std::string("-1h"));
    span->SetAttribute("datasource_id", int64_t{42});
    span->SetAttribute("org_id", int64_t{1});
    span->End();
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return spans / seconds;
}

}  // namespace

int main() {
  auto exporter = std::make_shared<DiscardExporter>();
  // A queue large enough that the figure measures spans, not drops.
  auto processor = std::make_shared<cv::tracing::BatchSpanProcessor>(
      exporter, cv::tracing::BatchOptions{.max_queue_size = 1 << 20,
                                          .max_export_batch_size = 512,
                                          .schedule_delay = std::chrono::milliseconds(200),
                                          .export_timeout = std::chrono::milliseconds(30000)});
  auto provider =
      std::make_shared<cv::tracing::SdkTracerProvider>(cv::tracing::SdkTracerProviderOptions{
          cv::tracing::ParentBased(cv::tracing::AlwaysSample()), processor, {}});
  auto tracer = provider->GetTracer("bench");
  auto [parent_ctx, parent] = tracer->Start(cv::Context::Background(), "sdk.queryData");

  constexpr int kSpans = 200000;
  spansPerSecond(*tracer, parent_ctx, kSpans / 10);  // warm-up
  std::printf("spans_per_second_1_thread %.0f\n", spansPerSecond(*tracer, parent_ctx, kSpans));

  const unsigned threads = std::max(2u, std::min(8u, std::thread::hardware_concurrency()));
  std::vector<double> rates(threads);
  std::vector<std::thread> workers;
  for (unsigned t = 0; t < threads; ++t) {
    // clang 14 cannot capture a structured binding by name; an init-capture refers to it instead.
    workers.emplace_back(
        [&, t, &ctx = parent_ctx] { rates[t] = spansPerSecond(*tracer, ctx, kSpans); });
  }
  for (auto& w : workers) w.join();
  double sum = 0;
  for (double r : rates) sum += r;
  std::printf("spans_per_second_per_thread_%u_threads %.0f\n", threads, sum / threads);

  parent->End();
  auto [ctx, cancel] = cv::Context::Background().WithTimeout(std::chrono::seconds(10));
  (void)provider->Shutdown(ctx);
  std::printf("spans_exported %llu\n", static_cast<unsigned long long>(exporter->exported.load()));
  std::printf("spans_dropped %llu\n", static_cast<unsigned long long>(processor->Dropped()));
  return 0;
}
