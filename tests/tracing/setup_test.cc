/*
 * Tests how environment variables become a TracingConfig, how SetupTracer acts on it, and how
 * resource attributes are read and merged. Fixture replaces the process environment, the log and
 * the build information, so a test sets variables in a map and then reads the captured log lines.
 * SetupTracer also changes process-wide state, the tracer provider and the text map propagator,
 * and the tests check that state directly after the call.
 */
#include "tracing/setup.h"

#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/matchers.h"
#include "tracing/propagation.h"
#include "tracing/tracing.h"

namespace cv::tracing {
namespace {

using test::FailsWith;
using test::Succeeds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The options hold a lambda that points back to this object and a logger made from its sink, so a
// Fixture has to outlive the options it hands out and must not be moved meanwhile.
struct Fixture {
  std::map<std::string, std::string, std::less<>> env;
  log::MemorySink sink;
  SetupOptions options() {
    SetupOptions o;
    // The lookup reads the map at the time of the call, so changes to `env` take effect without
    // new options. An absent variable gives nullopt and an empty one gives "", a difference that
    // the configuration code relies on.
    o.env = [this](std::string_view name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    o.logger = log::NewLogger(sink);
    o.build_info = [] {
      return Result<PluginBuildInfo>(PluginBuildInfo{"graphite", "1.2.3"});
    };
    return o;
  }
};

TEST(ReadTracingConfig, ReadsTheVariablesOnlyWithAnAddress) {
  Fixture f;
  // The parameter "x" is no number and would be logged if it were read. The empty log therefore
  // proves that the other variables are left alone without an address.
  f.env = {{"CV_INSTANCE_OTLP_SAMPLER_PARAM", "x"}, {"CV_INSTANCE_OTLP_PROPAGATION", "jaeger"}};
  TracingConfig off = ReadTracingConfig(f.options());
  EXPECT_FALSE(off.IsEnabled());
  EXPECT_EQ(off.propagation, "");
  EXPECT_EQ(off.sampler_param, 0);
  EXPECT_TRUE(f.sink.Lines().empty());

  // Set but empty still reads the rest, and leaves tracing off.
  f.env["CV_INSTANCE_OTLP_ADDRESS"] = "";
  // Only the parameter is replaced, so the jaeger value seen below is still the one set at the
  // start.
  f.env["CV_INSTANCE_OTLP_SAMPLER_PARAM"] = "0.25";
  TracingConfig empty = ReadTracingConfig(f.options());
  EXPECT_FALSE(empty.IsEnabled());
  EXPECT_EQ(empty.propagation, "jaeger");
  EXPECT_EQ(empty.sampler_param, 0.25);

  // This environment has no sampler parameter. A missing one is parsed as an empty string, which
  // fails, so the value falls back to 1.0 with a warning.
  f.env = {{"CV_INSTANCE_OTLP_ADDRESS", "collector:4317"},
           {"CV_INSTANCE_OTLP_SAMPLER_TYPE", "remote"},
           {"CV_INSTANCE_OTLP_SAMPLER_REMOTE_URL", "http://jaeger/sampling"}};
  TracingConfig on = ReadTracingConfig(f.options());
  EXPECT_EQ(on.address, "collector:4317");
  EXPECT_EQ(on.sampler_param, 1.0);
  // No service name is configured, so the plugin id from the build information is used.
  EXPECT_EQ(on.sampler_remote_service_name, "graphite");
  EXPECT_EQ(on.sampler_remote_url, "http://jaeger/sampling");
  // The sink has collected lines since the start of the test, so a count of 1 also shows that the
  // second read logged nothing.
  ASSERT_EQ(f.sink.Lines().size(), 1u);
  EXPECT_THAT(
      f.sink.Lines()[0],
      HasSubstr(R"("@message":"Could not parse sampler param to float, defaulting to 1.0")"));
  EXPECT_THAT(f.sink.Lines()[0],
              HasSubstr(R"("error":"strconv.ParseFloat: parsing \"\": invalid syntax")"));

  // Without build information the service name falls back to a fixed one. The parameter warning is
  // logged again by this read, which is why only the last line is examined.
  SetupOptions no_build_info = f.options();
  no_build_info.build_info = nullptr;
  EXPECT_EQ(ReadTracingConfig(no_build_info).sampler_remote_service_name, "corvane-plugin");
  EXPECT_THAT(f.sink.Lines().back(),
              HasSubstr("Could not get build info for remote sampler service name"));
}

TEST(SetupTracer, ConfigurationErrorsFailTheStart) {
  // Each expected text shows the chain of wrapped errors, from the outer step to the cause. The
  // third case names no sampler type, so it gets past the sampler and fails at the propagator.
  const struct {
    std::map<std::string, std::string, std::less<>> env;
    std::string error;
  } cases[] = {
      {{{"CV_INSTANCE_OTLP_SAMPLER_TYPE", "const"}, {"CV_INSTANCE_OTLP_SAMPLER_PARAM", "0.5"}},
       "new trace provider: new otel SamplerType: invalid Param for const SamplerType - must be 0 "
       "or 1: 0.500000"},
      {{{"CV_INSTANCE_OTLP_SAMPLER_TYPE", "adaptive"}},
       "new trace provider: new otel SamplerType: invalid SamplerType type: adaptive"},
      {{{"CV_INSTANCE_OTLP_PROPAGATION", "w3c,zipkin"}},
       "new propagator format: unsupported OpenTelemetry propagator: \"zipkin\""},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.env = c.env;
    // The address only has to be non-empty to turn tracing on; each case fails on its
    // configuration.
    f.env["CV_INSTANCE_OTLP_ADDRESS"] = "127.0.0.1:1";
    EXPECT_THAT(SetupTracer("graphite", {}, f.options()), FailsWith(c.error));
    // The provider is process-wide, so this also needs every earlier test in the same process to
    // have left none installed.
    EXPECT_FALSE(HasInstalledTracerProvider());
  }
}

// With tracing off nothing is exported or logged, yet the incoming trace context still reaches
// outgoing requests, in W3C form only.
TEST(SetupTracer, DisabledPropagatesW3cTraceContext) {
  Fixture f;
  ASSERT_THAT(SetupTracer("graphite", {}, f.options()), Succeeds());
  EXPECT_TRUE(f.sink.Lines().empty());

  // Three formats come in, but only traceparent may be used. Had the Jaeger header been read as
  // well, the ids sent out would be abc and def.
  MapCarrier incoming({{"traceparent", "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01"},
                       {"baggage", "k=v"},
                       {"uber-trace-id", "abc:def:0:1"}});
  const Context remote = GlobalTextMapPropagator()->Extract(Context::Background(), incoming);
  auto [ctx, span] = DefaultTracer()->Start(remote, "graphite query");
  EXPECT_FALSE(span->IsRecording());
  // The second span starts below the first, as an outgoing request would inside a query, so the
  // context has to survive two levels of non-recording spans.
  auto [inner_ctx, inner] = DefaultTracer()->Start(ctx, "HTTP Outgoing Request");
  MapCarrier outgoing;
  GlobalTextMapPropagator()->Inject(inner_ctx, outgoing);
  EXPECT_THAT(outgoing.Keys(), ElementsAre("traceparent"));
  // The span id is the caller's own, unchanged: spans that are not recorded must not show up as
  // parents that no backend has ever received.
  EXPECT_EQ(outgoing.Get("traceparent"), "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01");
  inner->End();
  span->End();

  // Shutting down is valid with tracing off as well, and it writes the only log line of this test.
  ShutdownTracing(std::chrono::seconds(5), log::NewLogger(f.sink));
  ASSERT_EQ(f.sink.Lines().size(), 1u);
  EXPECT_THAT(f.sink.Lines()[0], HasSubstr(R"("@message":"Closing tracing")"));
}

TEST(ResourceFromEnvironment, ReadsOtelVariablesAndDiscardsMalformedOnes) {
  const auto envOf = [](std::map<std::string, std::string, std::less<>> vars) {
    // Copies the map into the lambda, since the argument is gone once envOf returns.
    return [vars](std::string_view name) -> std::optional<std::string> {
      auto it = vars.find(name);
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
  };
  EnvResource good = ResourceFromEnvironment(
      envOf({{"OTEL_RESOURCE_ATTRIBUTES", "deployment.environment=prod, team=a%2Cb,service.name=x"},
             {"OTEL_SERVICE_NAME", "svc"}}));
  EXPECT_FALSE(good.error.has_value());
  // The blank after the comma is trimmed and %2C is decoded only after the list is split, so it
  // does not separate entries. OTEL_SERVICE_NAME replaces the value x but keeps its place in the
  // order.
  EXPECT_THAT(good.attributes, ElementsAre(KeyValue{"deployment.environment", std::string("prod")},
                                           KeyValue{"team", std::string("a,b")},
                                           KeyValue{"service.name", std::string("svc")}));

  // One entry without an equals sign discards the whole variable, so the well-formed a=1 is lost
  // too.
  EnvResource bad = ResourceFromEnvironment(envOf({{"OTEL_RESOURCE_ATTRIBUTES", "a=1,broken"}}));
  EXPECT_TRUE(bad.error.has_value());
  EXPECT_TRUE(bad.attributes.empty());

  // Ours win on a conflict; theirs fill the rest.
  EXPECT_THAT(MergeResource({{"service.name", std::string("graphite")}}, good.attributes),
              ElementsAre(KeyValue{"service.name", std::string("graphite")},
                          KeyValue{"deployment.environment", std::string("prod")},
                          KeyValue{"team", std::string("a,b")}));
}

}  // namespace
}  // namespace cv::tracing
