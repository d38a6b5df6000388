/*
 * Pins the wire format of the propagators by comparing injected headers with literal strings, so a
 * reader and a writer that are wrong in the same way still fail. The round trips inject a context
 * into a MapCarrier, check the header text, then extract and look at the resulting span context or
 * baggage. Malformed input raises no error: extraction then leaves an invalid span context or
 * empty baggage, and that is what the negative cases assert. The last test covers choosing
 * propagators by name and the effect of their order.
 */
#include "tracing/propagation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/matchers.h"
#include "tracing/span.h"

namespace cv::tracing {
namespace {

using test::FailsWith;
using ::testing::ElementsAre;

constexpr std::string_view kTraceHex = "4bf92f3577b34da6a3ce929d0e0e4736";
constexpr std::string_view kSpanHex = "00f067aa0ba902b7";

// No remote flag is passed to the constructor here, so a remote mark seen after a round trip has
// to come from extraction. The EXPECTs make a mistyped constant fail here instead of as a puzzling
// header mismatch later.
SpanContext sampleContext(uint8_t flags = kFlagSampled, std::string state = {}) {
  TraceId trace{};
  SpanId span{};
  EXPECT_TRUE(ParseLowerHex(kTraceHex, trace));
  EXPECT_TRUE(ParseLowerHex(kSpanHex, span));
  return SpanContext(trace, span, flags, std::move(state));
}

// Starts from the background context, which carries no span, so a valid result can only come from
// the headers in `carrier`.
SpanContext extracted(const TextMapPropagator& p, MapCarrier carrier) {
  return SpanContextFromContext(p.Extract(Context::Background(), carrier));
}

TEST(TraceContextPropagator, RoundTripsAndMarksTheParentRemote) {
  const auto& p = *TraceContextPropagator();
  MapCarrier carrier;
  // Flags 1 must come out as the two hex digits 01 at the end of traceparent, while the trace
  // state travels unchanged in a header of its own.
  p.Inject(ContextWithSpan(Context::Background(), NewNonRecordingSpan(sampleContext(1, "a=1,b=2"))),
           carrier);
  EXPECT_EQ(carrier.Get("traceparent"), "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01");
  EXPECT_EQ(carrier.Get("tracestate"), "a=1,b=2");

  const SpanContext sc = extracted(p, carrier);
  EXPECT_TRUE(sc.IsValid());
  EXPECT_TRUE(sc.IsRemote());
  EXPECT_TRUE(sc.IsSampled());
  EXPECT_EQ(sc.TraceIdHex(), kTraceHex);
  EXPECT_EQ(sc.SpanIdHex(), kSpanHex);
  EXPECT_EQ(sc.trace_state(), "a=1,b=2");

  // Nothing to inject without a valid span context.
  MapCarrier empty;
  p.Inject(Context::Background(), empty);
  EXPECT_TRUE(empty.Keys().empty());
}

TEST(TraceContextPropagator, IgnoresInvalidHeaders) {
  const std::string good = "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01";
  // A complete header has 2+1+32+1+16+1+2 = 55 characters, so substr(0, 54) loses just the last
  // flag digit. The last two entries break the first separator and the hex digits of the version.
  const std::vector<std::string> bad_headers = {
      std::string(""),
      good.substr(0, 54),                                         // short
      "00-4BF92F3577B34DA6A3CE929D0E0E4736-00f067aa0ba902b7-01",  // upper case
      "00-00000000000000000000000000000000-00f067aa0ba902b7-01",  // zero trace id
      "00-4bf92f3577b34da6a3ce929d0e0e4736-0000000000000000-01",  // zero span id
      "ff-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01",  // forbidden version
      good + "-extra",                                            // version 00 with a tail
      "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-09",  // unknown flags in 00
      "00_4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01",
      "0g-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01",
  };
  for (const std::string& bad : bad_headers) {
    EXPECT_FALSE(extracted(*TraceContextPropagator(), MapCarrier({{"traceparent", bad}})).IsValid())
        << bad;
  }
  // A later version may carry more after a dash; only the version-00 fields are read.
  EXPECT_TRUE(extracted(*TraceContextPropagator(),
                        MapCarrier({{"traceparent", "01" + good.substr(2) + "-what-ever"}}))
                  .IsValid());
  // A broken tracestate costs only itself.
  const SpanContext sc = extracted(*TraceContextPropagator(),
                                   MapCarrier({{"traceparent", good}, {"tracestate", "Bad=1"}}));
  // The upper-case letter in the key makes the tracestate malformed. The ids must survive that,
  // since losing them would cut the trace in two.
  EXPECT_TRUE(sc.IsValid());
  EXPECT_EQ(sc.trace_state(), "");
}

TEST(BaggagePropagator, RoundTripsWithPercentEncodingAndIgnoresBadHeaders) {
  const auto& p = *BaggagePropagator();
  // The input mixes the cases that decoding has to tell apart: a blank after a comma is dropped,
  // %20 becomes a space in the value, and what follows the semicolon is kept as metadata.
  const Context in = p.Extract(
      Context::Background(),
      MapCarrier({{"baggage", "userId=alice, serverNode=DF%2028;meta=1,isProduction=false"}}));
  EXPECT_THAT(BaggageFromContext(in), ElementsAre(BaggageMember{"userId", "alice", ""},
                                                  BaggageMember{"serverNode", "DF 28", "meta=1"},
                                                  BaggageMember{"isProduction", "false", ""}));
  MapCarrier out;
  p.Inject(in, out);
  // Injection writes the normal form, not the bytes received: the space is encoded again and the
  // blank after the first comma is gone.
  EXPECT_EQ(out.Get("baggage"), "userId=alice,serverNode=DF%2028;meta=1,isProduction=false");

  std::string too_many;
  // The 65 members come to only 379 characters, so this string tests the limit on the number of
  // members and not the one on length.
  for (int i = 0; i < 65; ++i)
    too_many += (i ? "," : "") + std::string("k") + std::to_string(i) + "=v";
  // One bad member discards the whole header: a=1,,b=2 yields neither a nor b. The last entry is a
  // single member of 8202 bytes, which tests size apart from count.
  for (const std::string& bad :
       {std::string("novalue"), std::string("k=a b"), std::string("=v"), std::string("k=%zz"),
        std::string("a=1,,b=2"), too_many, "k=" + std::string(8200, 'x')}) {
    EXPECT_TRUE(BaggageFromContext(p.Extract(Context::Background(), MapCarrier({{"baggage", bad}})))
                    .empty())
        << bad;
  }
}

TEST(JaegerPropagator, RoundTripsAndPadsShortIds) {
  const auto& p = *JaegerPropagator();
  MapCarrier carrier;
  p.Inject(ContextWithSpan(Context::Background(), NewNonRecordingSpan(sampleContext())), carrier);
  // The fields are trace id, span id, parent id and flags. The parent field is written as 0.
  EXPECT_EQ(carrier.Get("uber-trace-id"), "4bf92f3577b34da6a3ce929d0e0e4736:00f067aa0ba902b7:0:1");
  const SpanContext back = extracted(p, carrier);
  EXPECT_EQ(back.TraceIdHex(), kTraceHex);
  EXPECT_TRUE(back.IsRemote());
  EXPECT_TRUE(back.IsSampled());

  // Ids may arrive without their leading zeros and are padded on the left, abc to 32 digits and
  // def to 16.
  const SpanContext short_ids = extracted(p, MapCarrier({{"uber-trace-id", "abc:def:0:0"}}));
  EXPECT_EQ(short_ids.TraceIdHex(), "00000000000000000000000000000abc");
  EXPECT_EQ(short_ids.SpanIdHex(), "0000000000000def");
  EXPECT_FALSE(short_ids.IsSampled());

  // The cases are an empty value, a missing field, a zero trace id, a zero span id, upper case,
  // flags that are no number, and a trace id of 33 digits.
  for (std::string_view bad : {"", "abc:def:0", "0:def:0:1", "abc:0:0:1", "ABC:def:0:1",
                               "abc:def:0:xyz", "4bf92f3577b34da6a3ce929d0e0e47360:def:0:1"}) {
    EXPECT_FALSE(extracted(p, MapCarrier({{"uber-trace-id", std::string(bad)}})).IsValid()) << bad;
  }
}

TEST(NewTextMapPropagator, BuildsFromNamesInOrder) {
  const Context ctx = ContextWithBaggage(
      ContextWithSpan(Context::Background(), NewNonRecordingSpan(sampleContext())),
      {{"k", "v", ""}});
  // The context holds both a span and baggage, so a header that is absent shows that its
  // propagator was not built, not that there was nothing to send.
  const auto injected = [&](std::string_view names) {
    auto p = NewTextMapPropagator(names);
    EXPECT_TRUE(p.has_value()) << names;
    MapCarrier carrier;
    // EXPECT_TRUE does not stop the test, so the result is checked again before it is
    // dereferenced.
    if (p) (*p)->Inject(ctx, carrier);
    return carrier.Keys();
  };
  // An empty list selects the default pair, whereas w3c by itself means trace context without
  // baggage. A blank entry between commas is skipped, but an unknown name fails the whole list.
  EXPECT_THAT(injected(""), ElementsAre("baggage", "traceparent"));
  EXPECT_THAT(injected("w3c"), ElementsAre("traceparent"));
  EXPECT_THAT(injected("w3c,jaeger"), ElementsAre("traceparent", "uber-trace-id"));
  EXPECT_THAT(injected("w3c,,jaeger"), ElementsAre("traceparent", "uber-trace-id"));
  EXPECT_THAT(NewTextMapPropagator("w3c,b3"),
              FailsWith("unsupported OpenTelemetry propagator: \"b3\""));

  // Extraction in the order written: the later format wins for the span context.
  auto both = *NewTextMapPropagator("w3c,jaeger");
  // Both headers are valid and carry different span ids, so the id that remains tells which
  // propagator ran last.
  const SpanContext sc = extracted(
      *both, MapCarrier({{"traceparent", "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01"},
                         {"uber-trace-id", "abc:def:0:1"}}));
  EXPECT_EQ(sc.SpanIdHex(), "0000000000000def");
}

}  // namespace
}  // namespace cv::tracing
