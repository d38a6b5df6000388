// What the middlewares report to: a logger, the metrics of outgoing requests and a tracer, each
// behind a small interface so that a test gives its own through Options. Unset, the middlewares
// use the process's: log::Default(), metrics::DatasourceRequests() and tracing::DefaultTracer()
// with the process-wide propagator. All implementations must be safe for concurrent use.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "httpclient/http.h"
#include "tracing/tracer.h"

namespace cv::httpclient {

// ---- Logging ----
enum class LogLevel { Debug, Info, Warn, Error };
// A field's value is written as a JSON text or number.
using LogValue = std::variant<std::string, int64_t>;
using LogField = std::pair<std::string, LogValue>;
class Logger {
 public:
  virtual ~Logger() = default;
  // `ctx`, when given, carries the request's log attributes.
  virtual void Log(LogLevel level, std::string_view message, const std::vector<LogField>& fields,
                   const Context* ctx) = 0;
};

// ---- Metrics of outgoing requests ----
struct RequestMetricLabels {
  std::string datasource_type;
  std::string secure_socks_ds_proxy_enabled;  // "true" or "false"
  std::string endpoint;
};
// The series of one label set, found once: the datasource_metrics middleware keeps one per
// endpoint, since a lookup per request cost more than the update itself.
class BoundRequestMetrics {
 public:
  virtual ~BoundRequestMetrics() = default;
  virtual void AddInFlight(int64_t delta) = 0;
  virtual void ObserveRequest(std::string_view code, std::string_view method, double seconds) = 0;
  virtual void ObserveResponseSize(int64_t bytes) = 0;
};
class OutgoingMetrics {
 public:
  virtual ~OutgoingMetrics() = default;
  // Null (the default) when the implementation has no bound form; the middleware then calls the
  // labelled methods below.
  virtual std::shared_ptr<BoundRequestMetrics> Bind(const RequestMetricLabels& labels);
  // plugins_datasource_request_in_flight
  virtual void AddInFlight(const RequestMetricLabels& labels, int64_t delta) = 0;
  // plugins_datasource_request_total and plugins_datasource_request_duration_seconds
  virtual void ObserveRequest(const RequestMetricLabels& labels, std::string_view code,
                              std::string_view method, double seconds) = 0;
  // plugins_datasource_response_size_bytes and plugins_datasource_response_size
  virtual void ObserveResponseSize(const RequestMetricLabels& labels, int64_t bytes) = 0;
};

// ---- Tracing ----
class ClientSpan {
 public:
  virtual ~ClientSpan() = default;
  virtual void SetAttribute(std::string_view key, std::string_view value) = 0;
  virtual void SetAttribute(std::string_view key, int64_t value) = 0;
  // Status error with `description`; `err`, when given, is recorded on the span.
  virtual void SetError(std::string_view description, const Error* err) = 0;
  // A phase of the exchange (connection obtained, first byte...), recorded on this span.
  virtual void AddEvent(std::string_view name) = 0;
  virtual void End() = 0;
  // False when the span drops attributes, errors and events.
  virtual bool IsRecording() const { return true; }
};
class Tracer {
 public:
  virtual ~Tracer() = default;
  // A client span as a child of the span that `ctx` carries, and the context that carries it.
  virtual std::pair<std::unique_ptr<ClientSpan>, Context> StartClientSpan(
      const Context& ctx, std::string_view name) = 0;
  // Writes the trace context of `ctx` into `header` with the process's propagator.
  virtual void Inject(const Context& ctx, Header& header) = 0;
};

// The process's default logger, with the request's attributes when a context is given.
std::shared_ptr<Logger> ProcessLogger();
// Records into the process-wide metric registry; made on first use, as that registers the metrics.
std::shared_ptr<OutgoingMetrics> ProcessOutgoingMetrics();
// Client spans from `tracer`; injection with the process-wide propagator as it is at each request.
std::shared_ptr<Tracer> NewClientTracer(std::shared_ptr<tracing::Tracer> tracer);

}  // namespace cv::httpclient
