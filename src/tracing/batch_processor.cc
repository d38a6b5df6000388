/*
 * Moves ended spans from the threads that end them to one worker thread, which exports them in
 * batches. OnEnd fills the queue; run() drains it when a batch is full, the delay has passed or a
 * flush asks for it. Flushers compare two running counts, enqueued_ and exported_, instead of
 * looking at the queue. mu_ guards the queue, the counts and the stop flags, and is released while
 * the exporter works.
 */
#include "tracing/batch_processor.h"

#include <algorithm>

namespace cv::tracing {

BatchSpanProcessor::BatchSpanProcessor(std::shared_ptr<SpanExporter> exporter, BatchOptions options)
    : exporter_(std::move(exporter)), options_([&] {
        options.max_queue_size = std::max<size_t>(options.max_queue_size, 1);
        // The queue size is raised first because it is the upper bound here: a queue of 0 with
        // batches of 512 becomes 1 and 1.
        options.max_export_batch_size =
            std::clamp<size_t>(options.max_export_batch_size, 1, options.max_queue_size);
        return options;
      }()) {
  if (!exporter_) throw ProgrammingError("batch span processor needs an exporter");
  worker_ = std::thread([this] { run(); });
}

BatchSpanProcessor::~BatchSpanProcessor() {
  auto [ctx, cancel] = Context::Background().WithCancel();
  cancel();  // no time for the network: whatever is queued is dropped
  IgnoreError(Shutdown(ctx), "destruction cannot report");
}

void BatchSpanProcessor::OnEnd(std::unique_ptr<SpanData> span) {
  std::unique_lock lock(mu_);
  if (stopping_) return;
  if (queue_.size() >= options_.max_queue_size) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  queue_.push_back(std::move(span));
  ++enqueued_;
  const bool full_batch = queue_.size() >= options_.max_export_batch_size;
  lock.unlock();
  if (full_batch) wake_.notify_one();
}

void BatchSpanProcessor::run() {
  std::unique_lock lock(mu_);
  auto next_export = std::chrono::steady_clock::now() + options_.schedule_delay;
  while (true) {
    wake_.wait_until(lock, next_export, [&] {
      return stopping_ || queue_.size() >= options_.max_export_batch_size ||
             flush_target_ > exported_;
    });
    if (queue_.empty()) {
      if (stopping_) break;
      // Without a new deadline the expired one would make wait_until return at once, and the loop
      // would spin.
      next_export = std::chrono::steady_clock::now() + options_.schedule_delay;
      progress_.notify_all();
      continue;
    }
    SpanBatch batch;
    const size_t n = std::min(queue_.size(), options_.max_export_batch_size);
    batch.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      batch.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    lock.unlock();
    auto [ctx, cancel] = export_scope_.first.WithTimeout(options_.export_timeout);
    if (!exporter_->Export(ctx, batch)) export_failures_.fetch_add(1, std::memory_order_relaxed);
    cancel();
    batch.clear();
    lock.lock();
    // A failed batch counts too, otherwise a flush waiting for it would never end.
    exported_ += n;
    progress_.notify_all();
    // With 1200 spans queued and batches of 512, 688 remain after the first round, so the next
    // follows at once; the 176 left after the second wait for a new delay, unless a flush wants
    // them.
    if (queue_.size() < options_.max_export_batch_size) {
      next_export = std::chrono::steady_clock::now() + options_.schedule_delay;
    }
  }
  // Flushers whose spans Shutdown removed never reach their target; this flag lets them return.
  stopped_ = true;
  progress_.notify_all();
}

Status BatchSpanProcessor::ForceFlush(const Context& ctx) {
  std::unique_lock lock(mu_);
  if (stopped_) return Ok();
  const uint64_t target = enqueued_;
  flush_target_ = std::max(flush_target_, target);
  wake_.notify_one();
  while (exported_ < target && !stopped_) {
    if (ctx.Done()) return ctx.Err();
    // Deadlines and probes are polled, so wake up now and then.
    progress_.wait_for(lock, std::chrono::milliseconds(10));
  }
  return Ok();
}

Status BatchSpanProcessor::Shutdown(const Context& ctx) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return Ok();
  }
  Status flushed = ForceFlush(ctx);
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // What ended after the flush began is not waited for: the deadline belongs to the flush.
    queue_.clear();
  }
  // An export that is still running (or that the flush gave up on) is cut off now.
  if (!flushed) export_scope_.second();
  wake_.notify_one();
  // Joined before the exporter is shut down, so the worker cannot call Export on it afterwards.
  if (worker_.joinable()) worker_.join();
  Status closed = exporter_->Shutdown(ctx);
  if (!flushed) return flushed;
  return closed;
}

}  // namespace cv::tracing
