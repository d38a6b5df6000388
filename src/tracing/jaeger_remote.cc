/*
 * Keeps a sampler in step with a strategy that a server hands out as JSON. poll() calls Update(),
 * which fetches the body (through curlFetch by default), has SamplerFromStrategy build a sampler
 * from it and puts that in current_; ShouldSample passes each decision to whatever is there. mu_
 * guards current_, last_strategy_ and stop_, while the options and the URL stay fixed once the
 * constructor is done, so they are read without it.
 */
#include "tracing/jaeger_remote.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <simdjson.h>

#include <curl/curl.h>
#include <fmt/format.h>

#include "core/strings.h"

namespace cv::tracing {

namespace {

constexpr size_t kMaxStrategyBytes = 1 << 20;
constexpr size_t kMaxOperations = 256;

size_t appendBody(char* data, size_t size, size_t count, void* user) {
  auto* body = static_cast<std::string*>(user);
  const size_t n = size * count;
  // libcurl takes a count other than n as a write error: with 1,048,000 bytes held, a chunk of
  // 16,384 would pass 1,048,576, and curlFetch then returns an error, not a truncated body.
  if (body->size() + n > kMaxStrategyBytes) return 0;  // aborts the transfer
  body->append(data, n);
  return n;
}

Result<std::string> curlFetch(const std::string& url) {
  static std::once_flag init;
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return Unexpected(NewError("curl_easy_init failed"));
  std::string body;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, appendBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 10000L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  const CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) {
    return Unexpected(
        NewError(fmt::format("failed to get sampling strategy: {}", curl_easy_strerror(rc))));
  }
  // libcurl reports CURLE_OK for an HTTP error answer too, so the status needs its own check.
  if (status >= 400) {
    return Unexpected(NewError(fmt::format("status code: {}, body: {}", status, body)));
  }
  return body;
}

std::string escapeQuery(std::string_view s) {
  std::string out;
  // The unsigned type matters: std::isalnum is undefined for negative values, and bytes above 0x7F
  // must print as two hex digits. In UTF-8, "a b/é" becomes "a+b%2F%C3%A9".
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Samples each operation (span name) by its own probability, with a per-operation lower-bound
// rate so that rare operations still show up.
class PerOperationSampler final : public Sampler {
 public:
  PerOperationSampler(double default_probability, double lower_bound,
                      std::map<std::string, double, std::less<>> probabilities)
      : default_probability_(default_probability),
        lower_bound_(lower_bound),
        probabilities_(std::move(probabilities)) {}

  SamplingResult ShouldSample(const SamplingParameters& p) override {
    Sampler* by_probability = nullptr;
    Sampler* by_rate = nullptr;
    {
      std::lock_guard lock(mu_);
      auto it = operations_.find(p.name);
      if (it == operations_.end()) {
        // Caps the table, since span names can vary without end. The 257th distinct name and later
        // ones share one sampler with the default probability and have no lower bound.
        if (operations_.size() >= kMaxOperations) {
          if (!default_sampler_) default_sampler_ = TraceIdRatioBased(default_probability_);
          return default_sampler_->ShouldSample(p);
        }
        auto listed = probabilities_.find(p.name);
        const double probability =
            listed != probabilities_.end() ? listed->second : default_probability_;
        it = operations_
                 .emplace(std::string(p.name),
                          Operation{TraceIdRatioBased(probability),
                                    std::make_shared<RateLimitingSampler>(lower_bound_)})
                 .first;
      }
      // The raw pointers stay good after the unlock because entries are never erased or replaced
      // and a std::map does not move its nodes. Evicting entries would require holding copies of
      // the SamplerPtr instead.
      by_probability = it->second.probability.get();
      by_rate = it->second.lower_bound.get();
    }
    SamplingResult result = by_probability->ShouldSample(p);
    // The limiter is asked only after the probability said no, so traces already sampled spend
    // none of its rate; a lower bound of 0 turns it off.
    if (result.decision != SamplingDecision::RecordAndSample && lower_bound_ > 0) {
      result = by_rate->ShouldSample(p);
    }
    return result;
  }

  std::string Description() const override {
    return fmt::format("PerOperationSampler{{default:{},lowerBound:{}}}",
                       FormatFloatG(default_probability_), FormatFloatG(lower_bound_));
  }

 private:
  struct Operation {
    SamplerPtr probability;
    SamplerPtr lower_bound;
  };
  const double default_probability_;
  const double lower_bound_;
  const std::map<std::string, double, std::less<>> probabilities_;
  std::mutex mu_;
  std::map<std::string, Operation, std::less<>> operations_;
  SamplerPtr default_sampler_;
};

Result<double> numberAt(simdjson::dom::element obj, std::string_view key, double fallback) {
  auto field = obj[key];
  // Protobuf JSON may omit fields at their zero value, so absence is no error, whereas a value of
  // another type, such as the string "0.5", is. An integer such as 2 is read as a double.
  if (field.error() == simdjson::NO_SUCH_FIELD) return fallback;
  double v = 0;
  if (field.get(v) != simdjson::SUCCESS) {
    return Unexpected(NewError(fmt::format("sampling strategy: {} is not a number", key)));
  }
  return v;
}

}  // namespace

Result<SamplerPtr> SamplerFromStrategy(std::string_view json) {
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (auto err = parser.parse(json.data(), json.size()).get(root)) {
    return Unexpected(NewError(fmt::format("sampling strategy: {}", simdjson::error_message(err))));
  }
  if (!root.is_object()) return Unexpected(NewError("sampling strategy: not a JSON object"));

  // The first key present decides, per-operation before rate limiting before probabilistic; a bad
  // number in it fails the whole answer and does not fall through to the next key.
  if (simdjson::dom::element ops; root["operationSampling"].get(ops) == simdjson::SUCCESS) {
    auto def = numberAt(ops, "defaultSamplingProbability", 0);
    if (!def) return Unexpected(def.error());
    auto lower = numberAt(ops, "defaultLowerBoundTracesPerSecond", 0);
    if (!lower) return Unexpected(lower.error());
    std::map<std::string, double, std::less<>> probabilities;
    if (simdjson::dom::array list; ops["perOperationStrategies"].get(list) == simdjson::SUCCESS) {
      for (simdjson::dom::element entry : list) {
        std::string_view name;
        if (entry["operation"].get(name) != simdjson::SUCCESS) continue;
        simdjson::dom::element prob;
        // With a default of 0.2, an entry without probabilisticSampling gets 0.2, but one with an
        // empty probabilisticSampling object gets 0, as the missing samplingRate reads as zero.
        double rate = *def;
        if (entry["probabilisticSampling"].get(prob) == simdjson::SUCCESS) {
          auto r = numberAt(prob, "samplingRate", 0);
          if (!r) return Unexpected(r.error());
          rate = *r;
        }
        // emplace keeps the first entry when an operation is listed twice.
        probabilities.emplace(std::string(name), std::clamp(rate, 0.0, 1.0));
      }
    }
    return SamplerPtr(std::make_shared<PerOperationSampler>(
        std::clamp(*def, 0.0, 1.0), std::max(*lower, 0.0), std::move(probabilities)));
  }
  if (simdjson::dom::element rl; root["rateLimitingSampling"].get(rl) == simdjson::SUCCESS) {
    auto rate = numberAt(rl, "maxTracesPerSecond", 0);
    if (!rate) return Unexpected(rate.error());
    return SamplerPtr(std::make_shared<RateLimitingSampler>(std::max(*rate, 0.0)));
  }
  if (simdjson::dom::element pr; root["probabilisticSampling"].get(pr) == simdjson::SUCCESS) {
    auto rate = numberAt(pr, "samplingRate", 0);
    if (!rate) return Unexpected(rate.error());
    return TraceIdRatioBased(std::clamp(*rate, 0.0, 1.0));
  }
  return Unexpected(NewError("sampling strategy: no strategy in the answer"));
}

JaegerRemoteSampler::JaegerRemoteSampler(JaegerRemoteOptions options)
    : options_(std::move(options)) {
  if (!options_.initial_sampler) options_.initial_sampler = TraceIdRatioBased(0.001);
  if (!options_.fetch) options_.fetch = curlFetch;
  current_ = options_.initial_sampler;
  // For a service "shop", "/sampling" becomes "/sampling?service=shop", and "/sampling?env=eu"
  // becomes "/sampling?env=eu&service=shop".
  const char sep = options_.sampling_server_url.find('?') == std::string::npos ? '?' : '&';
  url_ = options_.sampling_server_url + sep + "service=" + escapeQuery(options_.service_name);
  // Started last, as the thread uses the members set above. With an interval of zero or less there
  // is no thread, and the strategy changes only through Update().
  if (options_.polling_interval.count() > 0) poller_ = std::thread([this] { poll(); });
}

JaegerRemoteSampler::~JaegerRemoteSampler() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  stop_cv_.notify_all();
  if (poller_.joinable()) poller_.join();
}

SamplingResult JaegerRemoteSampler::ShouldSample(const SamplingParameters& params) {
  SamplerPtr sampler;
  {
    std::lock_guard lock(mu_);
    // The copy keeps the sampler alive if Update() replaces it during the decision, which runs
    // unlocked.
    sampler = current_;
  }
  return sampler->ShouldSample(params);
}

std::string JaegerRemoteSampler::Description() const {
  std::lock_guard lock(mu_);
  return "JaegerRemoteSampler{" + current_->Description() + "}";
}

Status JaegerRemoteSampler::Update() {
  // Fetched without the lock, so decisions go on during a slow answer.
  auto body = options_.fetch(url_);
  if (!body) return Unexpected(body.error());
  {
    std::lock_guard lock(mu_);
    // An unchanged strategy keeps its sampler, so rate limiters keep their balance.
    if (*body == last_strategy_) return Ok();
  }
  auto sampler = SamplerFromStrategy(*body);
  if (!sampler) return Unexpected(sampler.error());
  std::lock_guard lock(mu_);
  // Sampler and body change together, and only after a successful parse, so a body that was
  // refused is never taken for the current strategy.
  current_ = std::move(*sampler);
  last_strategy_ = std::move(*body);
  return Ok();
}

void JaegerRemoteSampler::poll() {
  std::unique_lock lock(mu_);
  while (!stop_) {
    // Update() locks mu_ itself, and std::mutex is not recursive.
    lock.unlock();
    IgnoreError(Update(), "a failed fetch keeps the current strategy; the next poll retries");
    lock.lock();
    stop_cv_.wait_for(lock, options_.polling_interval, [&] { return stop_; });
  }
}

}  // namespace cv::tracing
