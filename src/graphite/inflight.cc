#include "graphite/inflight.h"

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "config/corvane_cfg.h"
#include "core/strings.h"
#include "har/capture.h"
#include "httpclient/middleware.h"
#include "metrics/plugin_metrics.h"

namespace graphite {

namespace {

using namespace std::chrono_literals;
using cv::httpclient::Request;
using cv::httpclient::Response;

// A caller's cancellation by the host is polled, not signalled, so waiting is cut into slices.
constexpr auto kCancelPollInterval = 5ms;
// Threads of the shared exchanges stay this long without work before they end.
constexpr auto kIdleDriverLifetime = 30s;

// Runs each shared exchange on a thread that no caller owns. Threads are reused while work keeps
// coming, so an exchange costs a hand-over rather than a thread start, and end when idle.
class DriverPool {
 public:
  void Run(std::function<void()> job) {
    {
      std::lock_guard lock(mu_);
      // A woken thread counts as idle until it takes its job: only threads beyond the queued jobs
      // are free, and a job queued behind a busy one would wait for that whole exchange.
      if (idle_ > jobs_.size()) {
        jobs_.push_back(std::move(job));
        work_cv_.notify_one();
        return;
      }
    }
    auto first = std::make_shared<std::function<void()>>(std::move(job));
    try {
      std::thread([this, first] {
        (*first)();
        *first = nullptr;
        work();
      }).detach();
    } catch (const std::system_error&) {
      (*first)();  // no thread to be had: the caller runs the exchange and cannot leave early
    }
  }

 private:
  void work() {
    std::unique_lock lock(mu_);
    for (;;) {
      ++idle_;
      const bool has_job =
          work_cv_.wait_for(lock, kIdleDriverLifetime, [&] { return !jobs_.empty(); });
      --idle_;
      if (!has_job) return;
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      job = nullptr;  // what the job holds is released before the thread waits again
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable work_cv_;
  std::deque<std::function<void()>> jobs_;
  size_t idle_ = 0;
};

// Never destroyed: detached threads may still be waiting on it when the process ends.
DriverPool& drivers() {
  static DriverPool* pool = new DriverPool;
  return *pool;
}

// Where the end of the probe chain leaves the request it was given.
struct ProbeSlotKey {
  using Type = Request*;
};

const cv::Error& probeEnded() {
  static const cv::Error e = cv::NewError("request probed, not sent");
  return e;
}

// The bottom of the probe chain: keeps the request as the middlewares made it and sends nothing.
class ProbeEnd final : public cv::httpclient::RoundTripper {
 public:
  cv::Result<Response> RoundTrip(const cv::Context& ctx, Request req) override {
    Request* const* slot = ctx.Value<ProbeSlotKey>();
    if (slot != nullptr && *slot != nullptr) **slot = std::move(req);
    return cv::Unexpected(probeEnded());
  }
};

// Only observe the exchange: they change nothing in a request but the trace context, and their
// records must count requests actually sent.
bool observesOnly(const cv::httpclient::MiddlewarePtr& m) {
  return m != nullptr && (m->Name() == cv::httpclient::kTracingMiddlewareName ||
                          m->Name() == cv::httpclient::kMetricsMiddlewareName);
}

void appendPart(std::string& key, std::string_view part) {
  key += std::to_string(part.size());
  key += ':';
  key += part;
}

// Length-prefixed parts, so that no value can imitate a boundary between two others.
std::string identityOf(const Request& req, int64_t response_limit) {
  std::string key;
  key.reserve(req.url.size() + req.body.size() + 256);
  appendPart(key, req.method);
  appendPart(key, req.url);
  appendPart(key, req.host);
  for (const auto& [name, values] : req.header.All()) {
    appendPart(key, name);
    key += std::to_string(values.size());
    for (const std::string& v : values) appendPart(key, v);
  }
  appendPart(key, req.body);
  key += std::to_string(response_limit);
  return key;
}

// The error an abandoned exchange gives its caller, as the transport words it.
cv::Error leftError(const Request& req, cv::Error cause) {
  std::string op = req.method.empty() ? std::string("Get") : req.method;
  for (size_t i = 1; i < op.size(); ++i)
    op[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(op[i])));
  return cv::MakeError<cv::UrlError>(std::move(op), req.url,
                                     std::vector<cv::Error>{std::move(cause)});
}

struct Flight {
  explicit Flight(std::string k) : key(std::move(k)) {}
  const std::string key;
  std::condition_variable done_cv;
  // Guarded by InflightRenders::State::mu.
  int waiting = 0;
  std::optional<cv::Result<RenderAnswerPtr>> outcome;
  cv::CancelFunc cancel;
};

}  // namespace

struct InflightRenders::State {
  explicit State(ReadRenderFunc r) : read(std::move(r)) {}
  const ReadRenderFunc read;
  // Set while the client is built, before the instance serves any call; read-only afterwards.
  cv::httpclient::RoundTripperPtr probe;
  std::mutex mu;
  // Keys are views of their flight's own key.
  std::unordered_map<std::string_view, std::shared_ptr<Flight>> flights;

  void forget(const std::shared_ptr<Flight>& flight) {
    auto it = flights.find(flight->key);
    if (it != flights.end() && it->second == flight) flights.erase(it);
  }
};

std::optional<RenderParse> EarlyParse::Take(std::string_view ref_id) {
  if (ref_id != ref_id_) return std::nullopt;
  std::lock_guard lock(mu_);
  return std::exchange(parse_, std::nullopt);
}

cv::Result<RenderAnswerPtr> SendRender(const cv::Context& ctx, cv::httpclient::Client& client,
                                       Request req, const ReadRenderFunc& read) {
  auto resp = client.Do(ctx, std::move(req));
  if (!resp) return cv::Unexpected(resp.error());
  return std::make_shared<const RenderAnswer>(read(ctx, *resp));
}

InflightRenders::InflightRenders(ReadRenderFunc read)
    : state_(std::make_shared<State>(std::move(read))) {}

cv::httpclient::ConfigureMiddlewareFunc InflightRenders::ObserveMiddlewares(
    cv::httpclient::ConfigureMiddlewareFunc inner) {
  // The options, and with them this hook, are kept by the chains it builds, the probe among them:
  // a strong reference here would keep the state alive through its own probe.
  return [weak = std::weak_ptr<State>(state_), inner = std::move(inner)](
             const cv::httpclient::Options& options, cv::httpclient::MiddlewareList list) {
    if (inner) list = inner(options, std::move(list));
    const std::shared_ptr<State> state = weak.lock();
    if (state == nullptr) return list;
    cv::httpclient::MiddlewareList shaping;
    for (const auto& m : list)
      if (!observesOnly(m)) shaping.push_back(m);
    auto probe = cv::httpclient::BuildChain(options, shaping, std::make_shared<ProbeEnd>());
    // Without a probe nothing is shared; the client's own build reports the same error.
    state->probe = probe ? *std::move(probe) : nullptr;
    return list;
  };
}

cv::Result<RenderAnswerPtr> InflightRenders::Fetch(const cv::Context& ctx,
                                                   const cv::httpclient::ClientPtr& client,
                                                   Request req) {
  State& s = *state_;
  if (s.probe == nullptr || cv::har::QueryRecorderFromContext(ctx) != nullptr)
    return SendRender(ctx, *client, std::move(req), s.read);

  Request final_req;
  Request* slot = &final_req;
  Request probe_req = req;
  auto probed = s.probe->RoundTrip(ctx.WithValue<ProbeSlotKey>(slot), std::move(probe_req));
  // A middleware that answered or failed by itself did not reach the end: send as usual.
  if (probed) probed->body->Close();
  if (probed || !cv::Is(probed.error(), probeEnded()) || final_req.url.empty())
    return SendRender(ctx, *client, std::move(req), s.read);
  std::string key =
      identityOf(final_req, cv::config::CorvaneConfigFromContext(ctx)->ResponseLimit());

  std::shared_ptr<Flight> flight;
  bool joined = false;
  std::optional<cv::Context> exchange_ctx;
  {
    std::lock_guard lock(s.mu);
    auto it = s.flights.find(key);
    if (it != s.flights.end()) {
      flight = it->second;
      joined = true;
    } else {
      flight = std::make_shared<Flight>(std::move(key));
      auto [fctx, cancel] = ctx.WithoutCancel().WithCancel();
      flight->cancel = std::move(cancel);
      exchange_ctx = std::move(fctx);
      s.flights.emplace(flight->key, flight);
    }
    ++flight->waiting;
  }
  if (exchange_ctx) {
    drivers().Run([state = state_, flight, client, fctx = std::move(*exchange_ctx),
                   req = std::move(req)]() mutable {
      auto outcome = SendRender(fctx, *client, std::move(req), state->read);
      std::lock_guard lock(state->mu);
      flight->outcome = std::move(outcome);
      state->forget(flight);
      flight->done_cv.notify_all();
    });
  }

  std::unique_lock lock(s.mu);
  while (!flight->outcome) {
    if (ctx.Done()) {
      const bool last = --flight->waiting == 0;
      if (last) s.forget(flight);
      lock.unlock();
      if (last) flight->cancel();
      return cv::Unexpected(leftError(final_req, ctx.Err().error()));
    }
    flight->done_cv.wait_for(lock, kCancelPollInterval);
  }
  --flight->waiting;
  cv::Result<RenderAnswerPtr> outcome = *flight->outcome;
  lock.unlock();
  if (joined) cv::metrics::SharedRenderRequestsTotal().Inc();
  return outcome;
}

std::shared_ptr<InflightRenders> NewInflightRendersFromEnv(ReadRenderFunc read,
                                                           const cv::log::Logger& logger) {
  const char* raw = std::getenv(std::string(kShareInflightEnv).c_str());
  if (raw != nullptr && *raw != '\0') {
    const std::optional<bool> on = cv::ParseBool(raw);
    if (!on) {
      logger.Warn("Ignoring invalid value, identical render requests in flight are shared",
                  "variable", std::string(kShareInflightEnv), "value", std::string(raw));
    } else if (!*on) {
      return nullptr;
    }
  }
  // Shown from the first instance on, before anything is shared.
  cv::metrics::SharedRenderRequestsTotal();
  return std::make_shared<InflightRenders>(std::move(read));
}

}  // namespace graphite
