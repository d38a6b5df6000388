// Collects ended spans in a bounded queue and exports them in batches from one background thread,
// so that ending a span never waits for the network. A full queue drops new spans and counts
// them. Safe to use from any number of threads.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "tracing/sdk.h"

namespace cv::tracing {

struct BatchOptions {
  size_t max_queue_size = 2048;
  size_t max_export_batch_size = 512;
  std::chrono::milliseconds schedule_delay{5000};
  std::chrono::milliseconds export_timeout{30000};
};

class BatchSpanProcessor final : public SpanProcessor {
 public:
  // A batch size above the queue size is cut down to it.
  BatchSpanProcessor(std::shared_ptr<SpanExporter> exporter, BatchOptions options = {});
  ~BatchSpanProcessor() override;  // shuts down without waiting for the network

  void OnEnd(std::unique_ptr<SpanData> span) override;
  // Exports everything queued before the call; fails with ctx.Err() when ctx ends first.
  Status ForceFlush(const Context& ctx) override;
  // Flushes within the deadline of ctx, then stops the thread (an export still running is
  // cancelled) and shuts the exporter down. Spans that end afterwards are dropped uncounted.
  Status Shutdown(const Context& ctx) override;

  uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }
  uint64_t ExportFailures() const { return export_failures_.load(std::memory_order_relaxed); }

 private:
  void run();

  const std::shared_ptr<SpanExporter> exporter_;
  const BatchOptions options_;

  std::mutex mu_;
  std::condition_variable wake_;      // the worker: a batch is full, a flush asked, or stop
  std::condition_variable progress_;  // the flushers: an export round finished
  std::deque<std::unique_ptr<SpanData>> queue_;
  uint64_t enqueued_ = 0;  // spans ever queued
  uint64_t exported_ = 0;  // spans ever taken out of the queue and handed to the exporter
  uint64_t flush_target_ = 0;
  bool stopping_ = false;
  bool stopped_ = false;

  std::atomic<uint64_t> dropped_{0};
  std::atomic<uint64_t> export_failures_{0};
  // Cancelled when Shutdown runs out of time.
  const std::pair<Context, CancelFunc> export_scope_ = Context::Background().WithCancel();
  std::thread worker_;
};

}  // namespace cv::tracing
