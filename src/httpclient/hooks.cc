#include "httpclient/hooks.h"

#include <cstdio>
#include <mutex>

#include "core/json_writer.h"

namespace cv::httpclient {
namespace {

class StderrLogger final : public Logger {
 public:
  void Log(LogLevel level, std::string_view message, const std::vector<LogField>& fields,
           const Context*) override {
    static constexpr std::string_view kLevels[] = {"debug", "info", "warn", "error"};
    std::string line;
    json::Writer w(line);
    w.BeginObject().Key("@level").String(kLevels[static_cast<int>(level)]);
    w.Key("@message").String(message);
    for (const auto& [key, value] : fields) w.Key(key).String(value);
    w.EndObject();
    line.push_back('\n');
    std::lock_guard lock(mu_);
    std::fwrite(line.data(), 1, line.size(), stderr);
  }

 private:
  std::mutex mu_;
};

class NoopMetrics final : public OutgoingMetrics {
 public:
  void AddInFlight(const RequestMetricLabels&, int64_t) override {}
  void ObserveRequest(const RequestMetricLabels&, std::string_view, std::string_view,
                      double) override {}
  void ObserveResponseSize(const RequestMetricLabels&, int64_t) override {}
};

class NoopSpan final : public ClientSpan {
 public:
  void SetAttribute(std::string_view, std::string_view) override {}
  void SetAttribute(std::string_view, int64_t) override {}
  void SetError(std::string_view, const Error*) override {}
  void AddEvent(std::string_view) override {}
  void End() override {}
};

class PassThroughTracer final : public Tracer {
 public:
  std::pair<std::unique_ptr<ClientSpan>, Context> StartClientSpan(const Context& ctx,
                                                                  std::string_view) override {
    return {std::make_unique<NoopSpan>(), ctx};
  }
  void Inject(const Context& ctx, Header& header) override {
    if (const std::string* parent = ctx.Value<TraceParentKey>(); parent && !parent->empty()) {
      header.Set("traceparent", *parent);
    }
  }
};

struct Hooks {
  std::mutex mu;
  std::shared_ptr<Logger> logger = std::make_shared<StderrLogger>();
  std::shared_ptr<OutgoingMetrics> metrics = std::make_shared<NoopMetrics>();
  std::shared_ptr<Tracer> tracer = std::make_shared<PassThroughTracer>();
  BuildInfoFunc build_info;
};

Hooks& hooks() {
  static Hooks* h = new Hooks();  // never destroyed: clients may log during static destruction
  return *h;
}

template <class T>
void setHook(T& slot, T value) {
  std::lock_guard lock(hooks().mu);
  slot = std::move(value);
}
template <class T>
T getHook(const T& slot) {
  std::lock_guard lock(hooks().mu);
  return slot;
}

}  // namespace

void SetLogger(std::shared_ptr<Logger> logger) {
  setHook(hooks().logger, logger ? std::move(logger) : std::make_shared<StderrLogger>());
}
std::shared_ptr<Logger> CurrentLogger() { return getHook(hooks().logger); }

void SetOutgoingMetrics(std::shared_ptr<OutgoingMetrics> metrics) {
  setHook(hooks().metrics, metrics ? std::move(metrics) : std::make_shared<NoopMetrics>());
}
std::shared_ptr<OutgoingMetrics> CurrentOutgoingMetrics() { return getHook(hooks().metrics); }

void SetTracer(std::shared_ptr<Tracer> tracer) {
  setHook(hooks().tracer, tracer ? std::move(tracer) : std::make_shared<PassThroughTracer>());
}
std::shared_ptr<Tracer> CurrentTracer() { return getHook(hooks().tracer); }

void SetBuildInfoSource(BuildInfoFunc source) { setHook(hooks().build_info, std::move(source)); }
Result<PluginBuildInfo> ReadBuildInfo() {
  BuildInfoFunc source = getHook(hooks().build_info);
  if (!source) return Unexpected(NewError("build info was not set when this was compiled"));
  return source();
}

}  // namespace cv::httpclient
