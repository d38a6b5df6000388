#include "backend/tracing_middleware.h"

#include <string>

#include "backend/call_context.h"
#include "backend/middleware_util.h"
#include "config/tenant.h"
#include "tracing/tracing.h"

namespace cv::backend {

namespace {

class TracingMiddleware final : public UniformMiddleware<TracingMiddleware> {
 public:
  TracingMiddleware(std::shared_ptr<Handler> next, std::shared_ptr<tracing::Tracer> tracer)
      : UniformMiddleware(std::move(next)), tracer_(std::move(tracer)) {}

  template <class Req, class Call>
  auto around(const Context& ctx, const Req& req, const Call& call) {
    const PluginContext& pc = req.PluginContext;
    tracing::SpanStartOptions options;
    options.attributes = {{"plugin_id", pc.PluginID}, {"org_id", pc.OrgID}};
    auto [span_ctx, span] =
        tracer_->Start(ctx, "sdk." + EndpointFromContext(ctx).String(), std::move(options));
    if (pc.DataSourceInstanceSettings) {
      span->SetAttribute("datasource_name", pc.DataSourceInstanceSettings->Name);
      span->SetAttribute("datasource_uid", pc.DataSourceInstanceSettings->UID);
    }
    if (pc.User) span->SetAttribute("user", pc.User->Name);

    auto result = call(span_ctx);
    span->SetAttribute("request_status",
                       std::string(errsource::RequestStatusText(RequestStatusOf(result))));
    span->SetAttribute("status_source", ErrorSourceFromContext(ctx).String());
    if (!result) tracing::Error(*span, result.error());
    span->End();
    return result;
  }

 private:
  std::shared_ptr<tracing::Tracer> tracer_;
};

class ClientSpan final : public httpclient::ClientSpan {
 public:
  explicit ClientSpan(tracing::SpanPtr span) : span_(std::move(span)) {}
  void SetAttribute(std::string_view key, std::string_view value) override {
    span_->SetAttribute(key, std::string(value));
  }
  void SetAttribute(std::string_view key, int64_t value) override {
    span_->SetAttribute(key, value);
  }
  void SetError(std::string_view description, const Error* err) override {
    span_->SetStatus(tracing::StatusCode::Error, description);
    if (err != nullptr) span_->RecordError(*err);
  }
  void AddEvent(std::string_view name) override { span_->AddEvent(name); }
  void End() override { span_->End(); }

 private:
  tracing::SpanPtr span_;
};

class HeaderCarrier final : public tracing::TextMapCarrier {
 public:
  explicit HeaderCarrier(httpclient::Header& header) : header_(header) {}
  std::string Get(std::string_view key) const override { return header_.Get(key); }
  void Set(std::string_view key, std::string value) override {
    header_.Set(key, std::move(value));
  }
  std::vector<std::string> Keys() const override {
    std::vector<std::string> keys;
    for (const auto& [key, values] : header_.All()) keys.push_back(key);
    return keys;
  }

 private:
  httpclient::Header& header_;
};

class HTTPClientTracer final : public httpclient::Tracer {
 public:
  explicit HTTPClientTracer(std::shared_ptr<tracing::Tracer> tracer) : tracer_(std::move(tracer)) {}

  std::pair<std::unique_ptr<httpclient::ClientSpan>, Context> StartClientSpan(
      const Context& ctx, std::string_view name) override {
    tracing::SpanStartOptions options;
    options.kind = tracing::SpanKind::Client;
    auto [span_ctx, span] = tracer_->Start(ctx, name, std::move(options));
    return {std::make_unique<ClientSpan>(std::move(span)), std::move(span_ctx)};
  }

  void Inject(const Context& ctx, httpclient::Header& header) override {
    HeaderCarrier carrier(header);
    tracing::GlobalTextMapPropagator()->Inject(ctx, carrier);
  }

 private:
  std::shared_ptr<tracing::Tracer> tracer_;
};

}  // namespace

std::shared_ptr<HandlerMiddleware> NewTracingMiddleware(std::shared_ptr<tracing::Tracer> tracer) {
  return HandlerMiddlewareFunc([tracer = std::move(tracer)](std::shared_ptr<Handler> next) {
    return std::shared_ptr<Handler>(std::make_shared<TracingMiddleware>(std::move(next), tracer));
  });
}

std::shared_ptr<httpclient::Tracer> NewHTTPClientTracer(std::shared_ptr<tracing::Tracer> tracer) {
  return std::make_shared<HTTPClientTracer>(std::move(tracer));
}

void InstallTracingHooks() {
  tracing::SetTenantLookup(config::TenantFromContext);
  httpclient::SetTracer(NewHTTPClientTracer(tracing::DefaultTracer()));
}

}  // namespace cv::backend
