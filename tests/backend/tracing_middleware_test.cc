#include "backend/tracing_middleware.h"

#include <gmock/gmock.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>

#include "backend/call_context.h"
#include "backend/convert.h"
#include "backend/fake_handler.h"
#include "backend/middleware_handler.h"
#include "config/tenant.h"
#include "errsource/errsource.h"
#include "httpclient/middleware_services.h"
#include "pluginv2/backend.grpc.pb.h"
#include "support/matchers.h"
#include "tracing/grpc_server_span.h"
#include "tracing/memory_exporter.h"
#include "tracing/setup.h"
#include "tracing/test_collector.h"
#include "tracing/tracing.h"

namespace cv::backend {
namespace {

using test::Succeeds;
using testing::FakeHandler;

struct Traced {
  std::shared_ptr<tracing::testing::MemoryExporter> exporter =
      std::make_shared<tracing::testing::MemoryExporter>();
  std::shared_ptr<tracing::SdkTracerProvider> provider =
      tracing::testing::NewTestProvider(exporter);
  std::shared_ptr<FakeHandler> fake = std::make_shared<FakeHandler>();
  std::shared_ptr<Handler> chain = [this] {
    auto tracer = std::make_shared<tracing::ContextualTracer>(provider->GetTracer("test"));
    auto handler = HandlerFromMiddlewares(fake, {NewTracingMiddleware(tracer)});
    if (!handler) throw ProgrammingError(handler.error().Text());
    return std::shared_ptr<Handler>(*handler);
  }();
};

const tracing::AttributeValue* attr(const tracing::SpanData& span, std::string_view key) {
  return tracing::FindAttribute(span.attributes, key);
}

PluginContext pluginContext() {
  PluginContext pc;
  pc.OrgID = 3;
  pc.PluginID = "graphite";
  pc.DataSourceInstanceSettings = DataSourceInstanceSettings{};
  pc.DataSourceInstanceSettings->Name = "Graphite";
  pc.DataSourceInstanceSettings->UID = "ds-uid";
  pc.User = User{"admin", "Admin Person", "", ""};
  return pc;
}

TEST(TracingMiddleware, OneSpanPerCallWithTheCallsAttributesAndStatus) {
  Traced t;
  tracing::SetTenantLookup(config::TenantFromContext);
  CheckHealthRequest health;
  health.PluginContext = pluginContext();
  ASSERT_THAT(t.chain->CheckHealth(config::WithTenant(Context::Background(), "tenant-7"), health),
              Succeeds());

  // Answers with errors but no returned error: request status error, span status untouched.
  QueryDataRequest query;
  query.PluginContext = pluginContext();
  t.fake->query_response.responses.emplace();
  (*t.fake->query_response.responses)["A"] = DataResponse{std::nullopt, NewError("bad"), 500, ""};
  ASSERT_THAT(t.chain->QueryData(Context::Background(), query), Succeeds());

  t.fake->fail = errsource::DownstreamError(NewError("graphite down"));
  CallResourceRequest resource;
  resource.PluginContext = pluginContext();
  CallResourceResponseSenderFunc sender([](const CallResourceResponse&) { return Ok(); });
  EXPECT_FALSE(t.chain->CallResource(Context::Background(), resource, sender).has_value());

  const auto spans = t.exporter->Spans();
  ASSERT_EQ(spans.size(), 3u);
  const tracing::SpanData& h = spans[0];
  EXPECT_EQ(h.name, "sdk.checkHealth");
  EXPECT_EQ(*attr(h, "plugin_id"), tracing::AttributeValue(std::string("graphite")));
  EXPECT_EQ(*attr(h, "org_id"), tracing::AttributeValue(int64_t{3}));
  EXPECT_EQ(*attr(h, "datasource_name"), tracing::AttributeValue(std::string("Graphite")));
  EXPECT_EQ(*attr(h, "datasource_uid"), tracing::AttributeValue(std::string("ds-uid")));
  EXPECT_EQ(*attr(h, "user"), tracing::AttributeValue(std::string("Admin Person")));
  EXPECT_EQ(*attr(h, "tenant_id"), tracing::AttributeValue(std::string("tenant-7")));
  EXPECT_EQ(*attr(h, "request_status"), tracing::AttributeValue(std::string("ok")));
  EXPECT_EQ(*attr(h, "status_source"), tracing::AttributeValue(std::string("plugin")));
  EXPECT_EQ(h.status, tracing::StatusCode::Unset);

  const tracing::SpanData& q = spans[1];
  EXPECT_EQ(q.name, "sdk.queryData");
  EXPECT_EQ(attr(q, "tenant_id"), nullptr);
  EXPECT_EQ(*attr(q, "request_status"), tracing::AttributeValue(std::string("error")));
  EXPECT_EQ(q.status, tracing::StatusCode::Unset);

  const tracing::SpanData& r = spans[2];
  EXPECT_EQ(r.name, "sdk.callResource");
  EXPECT_EQ(*attr(r, "request_status"), tracing::AttributeValue(std::string("error")));
  EXPECT_EQ(r.status, tracing::StatusCode::Error);
  EXPECT_EQ(r.status_description, "graphite down");
  ASSERT_EQ(r.events.size(), 1u);
  EXPECT_EQ(r.events[0].name, "exception");
  tracing::SetTenantLookup(nullptr);
}

TEST(TracingMiddleware, ChunkedQueriesPassWithoutSpan) {
  Traced t;
  struct NoWriter final : ChunkedDataWriter {
    Status WriteFrame(const Context&, std::string_view, std::string_view, data::Frame&) override {
      return Ok();
    }
    Status WriteError(const Context&, std::string_view, int, const std::optional<Error>&) override {
      return Ok();
    }
  } writer;
  QueryChunkedDataRequest req;
  req.PluginContext = pluginContext();
  ASSERT_THAT(t.chain->QueryChunkedData(Context::Background(), req, writer), Succeeds());
  EXPECT_TRUE(t.exporter->Spans().empty());
}

// The outgoing client's tracer opens client spans under the call's span and writes the trace
// context with the process-wide propagator.
TEST(HTTPClientTracer, ChildSpanOfTheCallAndInjectedHeader) {
  Traced t;
  auto tracer = httpclient::NewClientTracer(t.provider->GetTracer("test"));
  auto [parent_ctx, parent] = t.provider->GetTracer("test")->Start(Context::Background(), "call");
  auto [span, ctx] = tracer->StartClientSpan(parent_ctx, "HTTP Outgoing Request");
  httpclient::Header header;
  tracer->Inject(ctx, header);
  span->SetError("error with HTTP status code 500", nullptr);
  span->End();
  parent->End();
  const auto spans = t.exporter->Spans();
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0].kind, tracing::SpanKind::Client);
  EXPECT_EQ(spans[0].parent_span_id, spans[1].context.span_id());
  EXPECT_EQ(header.Get("Traceparent"),
            "00-" + spans[0].context.TraceIdHex() + "-" + spans[0].context.SpanIdHex() + "-01");
}

// A pluginv2.Data service as the host calls it, with server spans on: the call's handler reaches
// the server span, and the chain's spans hang below it.
class DataService final : public pluginv2::Data::Service {
 public:
  explicit DataService(std::shared_ptr<Handler> chain) : chain_(std::move(chain)) {}
  grpc::Status QueryData(grpc::ServerContext* server_context,
                         const pluginv2::QueryDataRequest* request,
                         pluginv2::QueryDataResponse*) override {
    const Context ctx = tracing::ContextWithServerSpan(server_context, Context::Background());
    auto result = chain_->QueryData(ctx, FromProto(*request));
    if (!result) return grpc::Status(grpc::StatusCode::UNKNOWN, result.error().Text());
    return grpc::Status::OK;
  }

 private:
  std::shared_ptr<Handler> chain_;
};

TEST(Tracing, ServerMiddlewareAndChildSpansReachTheCollector) {
  tracing::testing::TestCollector collector;
  tracing::SetupOptions options;
  options.env = [&](std::string_view name) -> std::optional<std::string> {
    if (name == "CV_INSTANCE_OTLP_ADDRESS") return collector.Address();
    if (name == "CV_INSTANCE_OTLP_SAMPLER_PARAM") return "1";
    return std::nullopt;
  };
  options.logger = log::Logger();
  ASSERT_THAT(tracing::SetupTracer("graphite", {}, options), Succeeds());
  InstallTracingHooks();

  auto fake = std::make_shared<FakeHandler>();
  fake->on_call = [](const Context& ctx) {
    auto [child_ctx, child] = tracing::DefaultTracer()->Start(ctx, "graphite query");
    child->End();
  };
  auto chain = HandlerFromMiddlewares(fake, {NewTracingMiddleware(tracing::DefaultTracer())});
  ASSERT_TRUE(chain.has_value());
  DataService service(*chain);
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&service);
  std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> factories;
  factories.push_back(tracing::NewServerSpanInterceptorFactory());
  builder.experimental().SetInterceptorCreators(std::move(factories));
  auto server = builder.BuildAndStart();

  auto stub = pluginv2::Data::NewStub(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
  grpc::ClientContext call;
  call.AddMetadata("traceparent", "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01");
  pluginv2::QueryDataRequest request;
  request.mutable_plugincontext()->set_orgid(5);
  request.mutable_plugincontext()->set_pluginid("graphite");
  pluginv2::QueryDataResponse response;
  ASSERT_TRUE(stub->QueryData(&call, request, &response).ok());
  server->Shutdown();

  tracing::ShutdownTracing();
  const auto spans = collector.Spans();
  ASSERT_EQ(spans.size(), 3u);
  const auto* server_span = tracing::testing::FindSpan(spans, "pluginv2.Data/QueryData");
  const auto* sdk_span = tracing::testing::FindSpan(spans, "sdk.queryData");
  const auto* child = tracing::testing::FindSpan(spans, "graphite query");
  ASSERT_TRUE(server_span && sdk_span && child);
  const std::string trace_id = "\x4b\xf9\x2f\x35\x77\xb3\x4d\xa6\xa3\xce\x92\x9d\x0e\x0e\x47\x36";
  for (const auto* s : {server_span, sdk_span, child}) EXPECT_EQ(s->trace_id(), trace_id);
  EXPECT_EQ(server_span->parent_span_id(), std::string("\x00\xf0\x67\xaa\x0b\xa9\x02\xb7", 8));
  EXPECT_EQ(server_span->flags(), 0x301u);
  EXPECT_EQ(server_span->kind(), opentelemetry::proto::trace::v1::Span::SPAN_KIND_SERVER);
  EXPECT_EQ(tracing::testing::FindAttr(*server_span, "rpc.method")->string_value(), "QueryData");
  EXPECT_EQ(tracing::testing::FindAttr(*server_span, "rpc.grpc.status_code")->int_value(), 0);
  EXPECT_EQ(sdk_span->parent_span_id(), server_span->span_id());
  EXPECT_EQ(tracing::testing::FindAttr(*sdk_span, "org_id")->int_value(), 5);
  EXPECT_EQ(tracing::testing::FindAttr(*sdk_span, "request_status")->string_value(), "ok");
  EXPECT_EQ(child->parent_span_id(), sdk_span->span_id());
}

}  // namespace
}  // namespace cv::backend
