// The registry, the vectors and the text exposition, checked on exact output: Prometheus readers
// are strict about order, escapes and number forms, and promtool does not check most of them.
#include <cmath>
#include <limits>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "metrics/registry.h"
#include "metrics/text_format.h"
#include "metrics/vec.h"
#include "support/matchers.h"

namespace cv::metrics {
namespace {

using test::FailsWith;
using test::Succeeds;
using ::testing::HasSubstr;

// A failure is reported here and yields an empty text, so the caller's comparison fails as well
// and the missing value is never dereferenced.
std::string textOf(const Registry& registry) {
  auto text = registry.WriteText();
  EXPECT_THAT(text, Succeeds());
  return text ? *text : "";
}

// Plain notation holds for decimal exponents from -4 to 5: 999999 and 0.0001 stay plain, 1000000
// becomes 1e+06 and 0.00001 becomes 1e-05. The exponent has a sign and at least two digits, and
// negative zero loses its sign.
TEST(FormatFloat, WritesShortestRoundTripWithGoExponentRule) {
  const std::pair<double, std::string_view> cases[] = {
      {1, "1"},
      {0, "0"},
      {-0.0, "0"},
      {-1, "-1"},
      {100000, "100000"},
      {999999, "999999"},
      {1000000, "1e+06"},
      {1234567, "1.234567e+06"},
      {123456.7, "123456.7"},
      {1.5e6, "1.5e+06"},
      {123456789, "1.23456789e+08"},
      {2693, "2693"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {0.00012, "0.00012"},
      {1.23e-5, "1.23e-05"},
      {0.005, "0.005"},
      {2.5, "2.5"},
      {-2.5, "-2.5"},
      {1.0 / 3, "0.3333333333333333"},
      {3.14e42, "3.14e+42"},
      {-1.23e-45, "-1.23e-45"},
      {18446744073709551615.0, "1.8446744073709552e+19"},
      {4294967296, "4.294967296e+09"},
      {1e100, "1e+100"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  // Only texts are compared, so NaN, which is unequal to itself, can stand in the table with the
  // rest.
  for (const auto& [in, want] : cases) EXPECT_EQ(FormatFloat(in), want) << in;
}

// Families by name, labels by name whatever the declared order, series by label values compared
// byte-wise; escapes in HELP and label values; an unused labelled family is left out entirely.
TEST(Exposition, SortsFamiliesLabelsAndSeriesAndEscapes) {
  Registry registry;
  // The name parts are joined to zz_requests_total. The labels are declared as method, code on
  // purpose, the reverse of the order in which they have to be written.
  auto requests = std::make_shared<CounterVec>(
      Opts{"zz", "", "requests_total", "Help with \\ backslash\nand newline \"quoted\"."},
      std::vector<std::string>{"method", "code"});
  auto gauge =
      std::make_shared<GaugeVec>(Opts{"ab", "", "gauge", "g2"}, std::vector<std::string>{"x"});
  auto unused = std::make_shared<CounterVec>(Opts{"", "", "mm_unused_total", "u"},
                                             std::vector<std::string>{"a"});
  // Registered in an order other than the name order, so the sorted output cannot come from
  // registration.
  registry.Register(requests);
  registry.Register(gauge);
  registry.Register(unused);

  // Values are given in the declared order, method first, although code comes first in the output.
  requests->WithLabelValues({"post", "200"}).Add(1e6);
  requests->WithLabelValues({"get", "500"}).Add(100000);
  requests->WithLabelValues({"get", "200"}).Add(3);
  // The series order follows the written labels: code decides before method, so this series comes
  // last for its code "a..." although "Get" sorts before "get".
  requests->WithLabelValues({"Get", "a\\b\"c\nd"}).Add(0.1);
  // The label values sort as bytes and not as numbers: the empty one, then "10", "9" and "b".
  gauge->WithLabelValues({"b"}).Set(HUGE_VAL);
  gauge->WithLabelValues({"9"}).Set(1234567);
  gauge->WithLabelValues({"10"}).Set(-0.0);
  gauge->WithLabelValues({""}).Set(-HUGE_VAL);

  // The escapes differ by place: HELP text escapes the backslash and the newline but leaves quotes
  // alone, while label values escape quotes too.
  EXPECT_EQ(textOf(registry),
            "# HELP ab_gauge g2\n"
            "# TYPE ab_gauge gauge\n"
            "ab_gauge{x=\"\"} -Inf\n"
            "ab_gauge{x=\"10\"} 0\n"
            "ab_gauge{x=\"9\"} 1.234567e+06\n"
            "ab_gauge{x=\"b\"} +Inf\n"
            "# HELP zz_requests_total Help with \\\\ backslash\\nand newline \"quoted\".\n"
            "# TYPE zz_requests_total counter\n"
            "zz_requests_total{code=\"200\",method=\"get\"} 3\n"
            "zz_requests_total{code=\"200\",method=\"post\"} 1e+06\n"
            "zz_requests_total{code=\"500\",method=\"get\"} 100000\n"
            "zz_requests_total{code=\"a\\\\b\\\"c\\nd\",method=\"Get\"} 0.1\n");
}

TEST(Exposition, HistogramBucketsAreCumulativeWithLeLastAndInfEqualToCount) {
  Registry registry;
  // Four observations, 0.25, 1, 2e6 and NaN, fall on the bounds 0.5, 1 and 1e6. Counting upwards
  // gives 1, 2 and 2; the 2e6 lies above the last bound and NaN is in no finite bucket, so both
  // appear only in +Inf, which has to equal the count of 4.
  auto hist = std::make_shared<HistogramVec>(
      HistogramOpts{Opts{"", "", "hh_duration_seconds", "hist"}, {0.5, 1, 1e6}},
      std::vector<std::string>{"path"});
  // An empty list of bounds does not mean a histogram without buckets: the default bounds are
  // filled in.
  auto plain = std::make_shared<HistogramVec>(HistogramOpts{Opts{"", "", "hi_bytes", "h2"}, {}},
                                              std::vector<std::string>{});
  registry.Register(hist);
  registry.Register(plain);
  Histogram& a = hist->WithLabelValues({"/a"});
  a.Observe(0.25);
  a.Observe(1);  // on a bound: counts in that bucket
  a.Observe(2e6);
  a.Observe(std::nan(""));  // only +Inf and count; the sum turns NaN, as the client library's

  const std::string text = textOf(registry);
  // The expected text runs on into the next family's HELP line, so an extra or misplaced line
  // after the count would break the match.
  EXPECT_THAT(text, HasSubstr("# HELP hh_duration_seconds hist\n"
                              "# TYPE hh_duration_seconds histogram\n"
                              "hh_duration_seconds_bucket{path=\"/a\",le=\"0.5\"} 1\n"
                              "hh_duration_seconds_bucket{path=\"/a\",le=\"1\"} 2\n"
                              "hh_duration_seconds_bucket{path=\"/a\",le=\"1e+06\"} 2\n"
                              "hh_duration_seconds_bucket{path=\"/a\",le=\"+Inf\"} 4\n"
                              "hh_duration_seconds_sum{path=\"/a\"} NaN\n"
                              "hh_duration_seconds_count{path=\"/a\"} 4\n"
                              "# HELP hi_bytes h2\n"));
  // No labels and no observation yet: shown at once, with the default bounds and no braces but
  // the le label's.
  EXPECT_THAT(text, HasSubstr("hi_bytes_bucket{le=\"0.005\"} 0\n"));
  // Matched in one piece to show that +Inf directly follows the last default bound, 10, and that
  // sum and count come after the buckets.
  EXPECT_THAT(text, HasSubstr("hi_bytes_bucket{le=\"10\"} 0\nhi_bytes_bucket{le=\"+Inf\"} 0\n"
                              "hi_bytes_sum 0\nhi_bytes_count 0\n"));
}

// Definitions are fixed at start; every one of these is a mistake in our own code.
TEST(Registry, RejectsBadDefinitions) {
  Registry registry;
  registry.Register(
      std::make_shared<CounterVec>(Opts{"a", "b", "c_total", "h"}, std::vector<std::string>{}));
  // "a" + "b" and "a_b" + "" join to the same full name, a_b_c_total. Another type, help text or
  // label set does not make it a different metric, so the second registration is refused.
  EXPECT_THROW(registry.Register(std::make_shared<GaugeVec>(Opts{"a_b", "", "c_total", "other"},
                                                            std::vector<std::string>{"x"})),
               ProgrammingError);
  EXPECT_THROW(registry.Register(nullptr), ProgrammingError);

  using Labels = std::vector<std::string>;
  // Names are checked in the constructor, before any registry is involved: no leading digit and no
  // hyphen.
  EXPECT_THROW(CounterVec(Opts{"", "", "1abc", "h"}, Labels{}), ProgrammingError);
  EXPECT_THROW(CounterVec(Opts{"", "", "a-b", "h"}, Labels{}), ProgrammingError);
  // Names with two leading underscores are reserved by Prometheus, and the colon is allowed in
  // metric names but not in label names.
  EXPECT_THROW(CounterVec(Opts{"", "", "ok", "h"}, Labels{"__name__"}), ProgrammingError);
  EXPECT_THROW(CounterVec(Opts{"", "", "ok", "h"}, Labels{"a:b"}), ProgrammingError);
  EXPECT_THROW(CounterVec(Opts{"", "", "ok", "h"}, Labels{"x", "x"}), ProgrammingError);
  // Histograms write the le label themselves, so a declared one would appear twice on each bucket
  // line.
  EXPECT_THROW(HistogramVec(HistogramOpts{Opts{"", "", "ok", "h"}, {}}, Labels{"le"}),
               ProgrammingError);
  // Bounds have to rise strictly, so an equal pair is refused just as a falling one is.
  EXPECT_THROW(HistogramVec(HistogramOpts{Opts{"", "", "ok", "h"}, {1, 1}}, Labels{}),
               ProgrammingError);
  EXPECT_THROW(HistogramVec(HistogramOpts{Opts{"", "", "ok", "h"}, {2, 1}}, Labels{}),
               ProgrammingError);
  // Multiplying a start of 0 would give 0, 0, 0, which are no rising bounds.
  EXPECT_THROW(ExponentialBuckets(0, 2, 3), ProgrammingError);

  CounterVec vec(Opts{"", "", "ok_total", "h"}, Labels{"a", "b"});
  // There must be one value for each declared label; a short list cannot say which label is
  // missing.
  EXPECT_THROW(vec.WithLabelValues({"only one"}), ProgrammingError);
  EXPECT_THROW(vec.WithLabelValues({"a"}).Add(-1), ProgrammingError);
}

// An empty namespace or subsystem is left out together with its underscore. An empty name gives an
// empty result whatever the other parts are, so the caller gets no half name such as "ns_sub".
TEST(Registry, BuildsNamesFromTheirParts) {
  EXPECT_EQ(BuildFQName("corvane", "plugin", "request_total"), "corvane_plugin_request_total");
  EXPECT_EQ(BuildFQName("plugins", "", "active_instances"), "plugins_active_instances");
  EXPECT_EQ(BuildFQName("", "", "grpc_server_started_total"), "grpc_server_started_total");
  EXPECT_EQ(BuildFQName("ns", "sub", ""), "");
}

// Outside text such as a data-source name may reach a label; it must neither break collection
// nor split one series into two.
TEST(Vec, ReplacesInvalidUtf8InLabelValues) {
  Registry registry;
  auto vec = std::make_shared<CounterVec>(Opts{"", "", "ds_total", "h"},
                                          std::vector<std::string>{"datasource"});
  registry.Register(vec);
  // Both invalid bytes become U+FFFD, the bytes ef bf bd, before the series is looked up, so the
  // two calls meet in one series with the value 2. Replacing them only on output would give two
  // series with identical labels, which the registry refuses to gather.
  vec->WithLabelValues({"bad\xff"}).Inc();
  vec->WithLabelValues({"bad\xfe"}).Inc();
  // A valid two-byte character passes through unchanged.
  vec->WithLabelValues({"caf\xc3\xa9"}).Inc();
  EXPECT_EQ(textOf(registry),
            "# HELP ds_total h\n# TYPE ds_total counter\n"
            "ds_total{datasource=\"bad\xef\xbf\xbd\"} 2\n"
            "ds_total{datasource=\"caf\xc3\xa9\"} 1\n");
}

// A collector of our own that breaks the registry's rules.
class FixedCollector final : public Collector {
 public:
  // Description and families are independent of each other, so a test can make a collector that
  // contradicts itself.
  FixedCollector(std::vector<std::string> described, std::vector<MetricFamily> families)
      : described_(std::move(described)), families_(std::move(families)) {}
  std::vector<std::string> Describe() const override { return described_; }
  // Appends to the list and leaves what is already in it alone, because collectors share one
  // output.
  void Collect(std::vector<MetricFamily>& out) const override {
    out.insert(out.end(), families_.begin(), families_.end());
  }

 private:
  std::vector<std::string> described_;
  std::vector<MetricFamily> families_;
};

TEST(Registry, GatherFailsOnInconsistentCollections) {
  Sample one;
  one.labels = {{"a", "x"}};
  // The same sample twice within one family gives the duplicate; `stray` is sound in itself and
  // wrong only under a collector that describes another name.
  const MetricFamily twice{"dup", "h", MetricType::Gauge, {one, one}};
  const MetricFamily stray{"stray", "h", MetricType::Gauge, {one}};
  {
    // Each case has a registry of its own, so the error can come only from the one bad collector
    // in it.
    Registry registry;
    registry.Register(std::make_shared<FixedCollector>(std::vector<std::string>{"dup"},
                                                       std::vector<MetricFamily>{twice}));
    EXPECT_THAT(registry.WriteText(),
                FailsWith("collected metric \"dup\" was collected before with the same name and "
                          "label values"));
  }
  {
    Registry registry;
    registry.Register(std::make_shared<FixedCollector>(std::vector<std::string>{"other"},
                                                       std::vector<MetricFamily>{stray}));
    // Gather reports the error itself; the case above reads it through WriteText, which has to
    // pass it on and not write a partial text.
    EXPECT_THAT(registry.Gather(),
                FailsWith("collected metric \"stray\" was not described by its collector"));
  }
}

// Many threads on one series, through the handle and through the lookup: nothing is lost and the
// first use of a label combination creates exactly one series.
TEST(Vec, ConcurrentUpdatesAreExact) {
  Registry registry;
  auto counters =
      std::make_shared<CounterVec>(Opts{"", "", "c_total", "h"}, std::vector<std::string>{"k"});
  auto hist = std::make_shared<HistogramVec>(HistogramOpts{Opts{"", "", "h_seconds", "h"}, {1}},
                                             std::vector<std::string>{"k"});
  registry.Register(counters);
  registry.Register(hist);
  constexpr int kThreads = 8, kRounds = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      // The histogram is used through a handle taken once, the counter through a lookup on each
      // call, so both ways are under load. All threads race for the first use of "x".
      Histogram& h = hist->WithLabelValues({"x"});
      for (int i = 0; i < kRounds; ++i) {
        counters->WithLabelValues({"x"}).Inc();
        counters->WithLabelValues({"x"}).Add(0.5);
        // Half of the values fall in the bucket with bound 1 and half above it, so a lost update
        // shows in the bucket and not only in the count.
        h.Observe(i % 2 == 0 ? 0.5 : 2);
      }
    });
  }
  // Gathers while the writers run, so that reading alongside updates and the creation of series is
  // tested too. A gather in between must succeed, but its values are not checked.
  std::thread reader([&] {
    for (int i = 0; i < 200; ++i) ASSERT_THAT(registry.Gather(), Succeeds());
  });
  for (auto& t : threads) t.join();
  reader.join();

  constexpr double kTotal = double{kThreads} * kRounds;
  // Exact comparison of doubles is sound here: 0.5, 1 and 2 and their sums have exact binary forms
  // at this size, so the order of the additions does not matter. 160,000 rounds at 1.5 each give
  // 240,000.
  EXPECT_EQ(counters->WithLabelValues({"x"}).Value(), kTotal * 1.5);
  const HistogramSnapshot snap = hist->WithLabelValues({"x"}).Snapshot();
  EXPECT_EQ(snap.count, kTotal);
  // The snapshot has one entry per finite bound, here 80,000 for the bound 1; the +Inf total is
  // the separate count.
  EXPECT_EQ(snap.cumulative, std::vector<std::uint64_t>{static_cast<std::uint64_t>(kTotal / 2)});
  // 80,000 x 0.5 + 80,000 x 2 = 200,000.
  EXPECT_EQ(snap.sum, kTotal / 2 * 0.5 + kTotal / 2 * 2);
  auto families = registry.Gather();
  ASSERT_THAT(families, Succeeds());
  // One sample per family means that the race for the first use of "x" created a single series.
  for (const auto& f : *families) EXPECT_EQ(f.samples.size(), 1u) << f.name;
}

}  // namespace
}  // namespace cv::metrics
