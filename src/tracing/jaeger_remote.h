// The Jaeger remote sampler: polls a sampling-strategies server over HTTP for this service's
// strategy (probabilistic, rate limiting, or per operation) and samples by it; until a strategy
// arrives, and whenever a fetch fails, the sampler it had goes on. One background thread polls;
// it stops when the sampler is destroyed. Decisions are safe from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/error.h"
#include "tracing/sampler.h"

namespace cv::tracing {

struct JaegerRemoteOptions {
  std::string service_name;
  // GET <url>?service=<name>.
  std::string sampling_server_url = "http://127.0.0.1:5778/sampling";
  std::chrono::milliseconds polling_interval{60000};
  SamplerPtr initial_sampler;  // TraceIdRatioBased(0.001) when unset
  // The body of one answer; the default fetches over HTTP with libcurl (10 s limit, 1 MiB cap).
  std::function<Result<std::string>(const std::string& url)> fetch;
};

// Builds the sampler of one strategy answer (protobuf JSON of SamplingStrategyResponse). Fails
// when the body is not such an answer.
[[nodiscard]] Result<SamplerPtr> SamplerFromStrategy(std::string_view json);

class JaegerRemoteSampler final : public Sampler {
 public:
  explicit JaegerRemoteSampler(JaegerRemoteOptions options);
  ~JaegerRemoteSampler() override;

  SamplingResult ShouldSample(const SamplingParameters& params) override;
  std::string Description() const override;

  // Fetches once now; the polling thread calls it every interval.
  Status Update();

 private:
  void poll();

  JaegerRemoteOptions options_;
  std::string url_;
  mutable std::mutex mu_;
  SamplerPtr current_;
  std::string last_strategy_;
  bool stop_ = false;
  std::condition_variable stop_cv_;
  std::thread poller_;
};

}  // namespace cv::tracing
