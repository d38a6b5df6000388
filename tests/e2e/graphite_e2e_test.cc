// The real plugin against a real Graphite (Debian's graphite-web and carbon, fed through the line
// protocol) and against demo-graphite: every answer is compared with what the same Graphite gives
// for the same request when asked directly, so the suite checks the plugin, not a fixture.
#include <algorithm>
#include <tuple>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "data/arrow.h"
#include "graphite_e2e_support.h"

namespace e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// One query of the data suite; `reference` is the target to ask Graphite for directly when the
// plugin is expected to rewrite the one it was given.
struct DataQuery {
  std::string ref_id;
  std::string json;
  // Empty when Graphite can be asked for the target in json as it stands; referenceTarget chooses
  // between the two.
  std::string reference;
};

// Everything the tests need to know about one Graphite. backend() fills it once and the tests only
// read it, so a test body stays the same for both servers and differs only through these values.
struct Backend {
  std::string url;
  // The two servers share one plugin process, so each needs its own id: 1 for the real one, 2 for
  // the demo, while the stopped server's test uses 99.
  int64_t ds_id = 0;
  int64_t from = 0, until = 0;  // a range that holds data
  std::vector<DataQuery> queries;
  std::string find_query, expand_query;
  std::string tag_expr, tag;  // tag values of `tag` among the series matching `tag_expr`
  std::string events_tag;
  std::string crashing_target;    // one that makes Graphite fail with its HTML error page
  bool functions_answer = false;  // Debian's Graphite on Python 3.11 fails its functions endpoint
  // A non-empty skip makes SetUp skip the test, a non-empty failure makes it fail. A machine
  // without Graphite thus passes, but one where Graphite is installed and broken does not.
  std::string skip;               // why the backend is unavailable (not installed)
  std::string failure;            // why an installed backend could not be used
};

// ---- the two Graphites, started once for the whole program ----

struct Servers {
  std::unique_ptr<LocalGraphite> local;
  std::unique_ptr<DemoGraphite> demo;
  std::unique_ptr<Plugin> plugin;
  // A std::map keeps its elements in place when others are added, which the fixture relies on when
  // it holds a pointer to one.
  std::map<std::string, Backend> backends;
};

// A local static is built on first use, so nothing depends on the order in which globals are
// initialized.
Servers& servers() {
  static Servers s;
  return s;
}

class StopServers : public ::testing::Environment {
 public:
  // Runs after the last test. The plugin goes first, while the servers it talks to are still up.
  void TearDown() override {
    Servers& s = servers();
    if (s.plugin) {
      // Shutdown returns an optional, so a plugin that did not end in time (nullopt) differs from
      // 0 and fails here just as a bad exit status does.
      EXPECT_EQ(s.plugin->Shutdown(), 0) << s.plugin->Stderr();
    }
    s.plugin.reset();
    s.local.reset();
    s.demo.reset();
  }
};
// The initializer registers the environment before main runs the tests. GoogleTest takes ownership
// of the object, so nothing here deletes it, and the pointer is never read.
[[maybe_unused]] auto* const kStopServers = ::testing::AddGlobalTestEnvironment(new StopServers);

// Starts the plugin on first use and shares it among the tests. It returns a reference and so has
// no null to give; it throws instead, which GoogleTest reports as a failure of the running test.
// The next call then tries to start it again.
Plugin& plugin() {
  Servers& s = servers();
  if (!s.plugin) s.plugin = Plugin::Start(CV_PLUGIN_EXE);
  if (!s.plugin) throw std::runtime_error("the plugin did not start");
  return *s.plugin;
}

// Feeds plain and tagged series aligned to the 10 s retention a few minutes into the past, and
// waits until Graphite serves all of them (carbon writes and tags them asynchronously).
std::string seedLocalGraphite(const LocalGraphite& g, int64_t t0) {
  std::string lines;
  // Twenty points 10 s apart, from t0 to t0 + 190. The one left out of e2e.plain.a is at t0 + 70.
  for (int i = 0; i < 20; ++i) {
    const int64_t ts = t0 + 10 * i;
    if (i != 7) lines += fmt::format("e2e.plain.a {} {}\n", 1.5 * i, ts);  // a gap: a null inside
    lines += fmt::format("e2e.plain.b {} {}\n", 100 - 0.25 * i, ts);
    lines += fmt::format("e2e.load;dc=east;host=h1 {} {}\n", i, ts);
    lines += fmt::format("e2e.load;dc=west;host=h2 {} {}\n", 2 * i + 0.5, ts);
  }
  if (!g.Feed(lines)) return "cannot send to carbon's line receiver";
  // The event lies at t0 + 50 and carries the tag e2e, which is the one the Events test filters
  // by. The doubled braces are fmt's escape for single ones.
  const HttpAnswer ev =
      Http(g.url() + "/events/",
           fmt::format(R"({{"what":"deploy","tags":["e2e","release"],"when":{},"data":"v1"}})",
                       t0 + 50));
  if (ev.status != 200) return "cannot create an event: " + ev.body + ev.error;
  // The steady clock does not jump when the system time is changed, so the wait is really 40 s.
  const auto deadline = std::chrono::steady_clock::now() + 40s;
  while (std::chrono::steady_clock::now() < deadline) {
    // The range begins one 10 s step ahead of the first fed point.
    const HttpAnswer plain = RenderJson(g.url(), "e2e.plain.*", t0 - 10, t0 + 200);
    const HttpAnswer tagged =
        RenderJson(g.url(), "seriesByTag('name=e2e.load')", t0 - 10, t0 + 200);
    // Each series' last fed point is there and not null.
    const std::string last = fmt::format(", {}]", t0 + 190);
    // Counts the series that have the last fed point. With t0 = 1000 the text searched for is ",
    // 1190]", the tail of a [value, timestamp] pair. "null, 1190]" means the slot exists but
    // carbon has not written the value yet, so the answer is not complete.
    auto complete = [&](const HttpAnswer& a, size_t n) {
      size_t found = 0;
      for (size_t at = a.body.find(last); at != std::string::npos; at = a.body.find(last, at + 1))
        ++found;
      return a.status == 200 && found == n && a.body.find("null" + last) == std::string::npos;
    };
    // Each request must show exactly two series: a and b for the wildcard, east and west for the
    // tag. Tagging can lag behind writing, so both are checked in the same round.
    if (complete(plain, 2) && complete(tagged, 2)) return "";
    std::this_thread::sleep_for(300ms);
  }
  return "graphite did not serve the fed series in time";
}

// Gives the named Graphite, starting it on the first call. The record is stored before it is
// filled, so a failed start is remembered too: later tests get the same reason at once instead of
// starting or waiting again.
const Backend& backend(const std::string& name) {
  Servers& s = servers();
  if (auto it = s.backends.find(name); it != s.backends.end()) return it->second;
  Backend& b = s.backends[name];
  if (name == "real") {
    // Asked before anything is started, so a missing installation ends as a skip and not as a
    // failed start.
    b.skip = LocalGraphite::Missing();
    if (!b.skip.empty()) return b;
    s.local = std::make_unique<LocalGraphite>(CV_GRAPHITE_LOCAL_DIR);
    if (!s.local->running()) {
      b.failure = "graphite-local did not start: " + s.local->start_output();
      return b;
    }
    // Rounds down to a multiple of 10 to meet the retention's slots, then goes back 400 s. For a
    // time of 1234567 this gives 1234560 - 400 = 1234160. The last point, at t0 + 190, is then at
    // least 210 s old.
    const int64_t t0 = NowSeconds() / 10 * 10 - 400;
    b.failure = seedLocalGraphite(*s.local, t0);
    b.url = s.local->url();
    b.ds_id = 1;
    b.from = t0 - 10;
    // Ends 60 s after the last fed point and still in the past, so neither the fed data nor the
    // clock moves the answer between the plugin's request and the reference request.
    b.until = t0 + 250;
    // The queries cover a wildcard, functions, an alias and tags. In E the target is a dummy, so
    // the test passes only if the plugin takes targetFull; the third member is the text Graphite
    // must be asked for after the rewrite.
    b.queries = {
        {"A", R"j({"target":"e2e.plain.*"})j", ""},
        {"B", R"j({"target":"sumSeries(e2e.plain.*)"})j", ""},
        {"C", R"j({"target":"alias(scale(e2e.plain.a, 2), 'doubled')"})j", ""},
        {"D", R"j({"target":"seriesByTag('name=e2e.load')"})j", ""},
        // Graphite wants '1min': the plugin rewrites the editor's '1m'.
        {"E", R"j({"target":"ignored", "targetFull":"summarize(e2e.plain.b, '1m', 'sum')"})j",
         "summarize(e2e.plain.b, '1min', 'sum')"},
    };
    b.find_query = "e2e.*";
    b.expand_query = "e2e.plain.*";
    b.tag_expr = "name=e2e.load";
    b.tag = "dc";
    b.events_tag = "e2e";
    b.crashing_target = "summarize(e2e.plain.b, 'xyz')";
    b.functions_answer = false;
  } else {
    s.demo = std::make_unique<DemoGraphite>(CV_DEMO_GRAPHITE_EXE);
    if (s.demo->url().empty()) {
      b.failure = "demo-graphite did not start";
      return b;
    }
    b.url = s.demo->url();
    b.ds_id = 2;
    // The start of the current minute less two minutes. For a time of 1000000 this is 999960 - 120
    // = 999840, and the hour before it begins at 996240.
    b.until = NowSeconds() / 60 * 60 - 120;
    b.from = b.until - 3600;
    b.queries = {
        {"A", R"j({"target":"demo.servers.web1.cpu.*"})j", ""},
        {"B", R"j({"target":"sumSeries(demo.servers.*.cpu.user)"})j", ""},
        {"C", R"j({"target":"alias(scale(demo.temperature, 2), 'doubled')"})j", ""},
        {"D", R"j({"target":"seriesByTag('name=cpu.load')"})j", ""},
    };
    b.find_query = "demo.servers.*";
    b.expand_query = "demo.servers.*.cpu";
    b.tag_expr = "name=cpu.load";
    b.tag = "host";
    // Empty means no tag filter in the Events test. The crashing target is left empty as well,
    // which makes the error page test skip this server.
    b.events_tag = "";
    b.functions_answer = true;
  }
  return b;
}

class GraphiteE2E : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    // The first test for a server pays for starting it; later ones get the stored record.
    b_ = &backend(GetParam());
    if (!b_->skip.empty()) GTEST_SKIP() << b_->skip;
    // A fatal failure in SetUp keeps the test body from running, so the tests may use b_ without
    // checking it again.
    ASSERT_EQ(b_->failure, "");
  }

  std::vector<Query> queries() const {
    std::vector<Query> q;
    for (const DataQuery& d : b_->queries) q.push_back({d.ref_id, d.json});
    return q;
  }

  std::string referenceTarget(const DataQuery& q) const {
    if (!q.reference.empty()) return q.reference;
    simdjson::dom::parser p;
    // The text is copied out because it points into p, which ends with this function.
    return std::string(p.parse(q.json)["target"].get_string().value());
  }

  Plugin::QueryOptions options(pluginv2::DataFrameFormat format = pluginv2::JSON) const {
    Plugin::QueryOptions o;
    o.from_s = b_->from;
    o.until_s = b_->until;
    o.format = format;
    o.ds_id = b_->ds_id;
    return o;
  }

  Plugin::ResourceAnswer resource(const std::string& path, const std::string& body,
                                  const std::string& method = "POST") {
    return plugin().CallResource(b_->url, method, path, body, b_->ds_id);
  }

  const Backend* b_ = nullptr;
};

// Several targets with functions and tags in one request, over several ranges and point budgets
// (Graphite consolidates below the number of points it holds).
TEST_P(GraphiteE2E, QueryFramesMatchGraphitesRenderJson) {
  const int64_t span = b_->until - b_->from;
  // The full range, its middle third and a tight point limit. For the real server the span is 260,
  // and 260 / 3 = 86 gives t0 + 76 to t0 + 164, which is not on 10 s slots, so the rounding has to
  // agree too. A limit of 5 forces Graphite to consolidate.
  const std::vector<std::tuple<int64_t, int64_t, int64_t>> ranges = {
      {b_->from, b_->until, 1000},
      {b_->from + span / 3, b_->until - span / 3, 1000},
      {b_->from, b_->until, 5},
  };
  for (const auto& [from, until, points] : ranges) {
    SCOPED_TRACE(fmt::format("from {} until {} maxDataPoints {}", from, until, points));
    Plugin::QueryOptions o = options();
    o.from_s = from;
    o.until_s = until;
    o.max_data_points = points;
    pluginv2::QueryDataResponse resp;
    grpc::Status st = plugin().QueryData(b_->url, queries(), o, resp);
    ASSERT_TRUE(st.ok()) << st.error_message();
    for (const DataQuery& q : b_->queries) {
      SCOPED_TRACE("refId " + q.ref_id);
      // Asked with the same range and limit as the plugin's request, because either one changes
      // which points come back.
      const HttpAnswer ref = RenderJson(b_->url, referenceTarget(q), from, until, points);
      ASSERT_EQ(ref.status, 200) << ref.body;
      // Without this check an empty answer on both sides would count as a match.
      ASSERT_NE(ref.body, "[]") << "the reference answer holds no series";
      auto it = resp.responses().find(q.ref_id);
      // Fatal, because the iterator is dereferenced right below.
      ASSERT_NE(it, resp.responses().end());
      EXPECT_EQ(it->second.error(), "");
      EXPECT_EQ(it->second.status(), 200);
      ExpectFramesMatchRender(DecodeFrames(it->second), ref.body, q.ref_id);
    }
  }
}

// The Arrow answer carries the same frames as the JSON answer (whose frames match Graphite).
TEST_P(GraphiteE2E, ArrowFramesEncodeTheJsonFrames) {
  pluginv2::QueryDataResponse json, arrow;
  ASSERT_TRUE(plugin().QueryData(b_->url, queries(), options(pluginv2::JSON), json).ok());
  ASSERT_TRUE(plugin().QueryData(b_->url, queries(), options(pluginv2::ARROW), arrow).ok());
  ASSERT_EQ(json.responses_size(), static_cast<int>(b_->queries.size()));
  ASSERT_EQ(arrow.responses_size(), json.responses_size());
  for (const auto& [ref_id, r] : json.responses()) {
    SCOPED_TRACE("refId " + ref_id);
    const pluginv2::DataResponse& a = arrow.responses().at(ref_id);
    const cv::data::Frames frames = DecodeFrames(r);
    ASSERT_EQ(a.frames_size(), static_cast<int>(frames.size()));
    for (size_t i = 0; i < frames.size(); ++i) {
      // Encodes the decoded JSON frames again and compares the bytes, so a name, label or null
      // that only one of the formats carries shows up as a difference.
      auto want = cv::data::MarshalArrow(*frames[i]);
      ASSERT_TRUE(want.has_value()) << want.error().Text();
      EXPECT_EQ(a.frames(static_cast<int>(i)), *want) << "frame " << i;
    }
  }
}

// An unknown function: Graphite's 400 arrives as the query's error, and it ends the whole run.
TEST_P(GraphiteE2E, GraphiteBadRequestIsTheQuerysDownstreamError) {
  const std::string target = "nosuchfunction(" + referenceTarget(b_->queries[0]) + ")";
  // Asking Graphite first proves that it really rejects this target with 400 and supplies the
  // exact body expected in the error.
  const HttpAnswer ref = RenderJson(b_->url, target, b_->from, b_->until);
  ASSERT_EQ(ref.status, 400) << ref.body;
  pluginv2::QueryDataResponse resp;
  ASSERT_TRUE(
      plugin()
          .QueryData(b_->url,
                     {{"A", b_->queries[0].json}, {"B", R"({"target":")" + target + R"("})"}},
                     options(), resp)
          .ok());
  // A is a valid query, yet only B may be in the answer: the failing query replaces the results of
  // the others.
  ASSERT_EQ(resp.responses_size(), 1);
  const pluginv2::DataResponse& r = resp.responses().at("B");
  EXPECT_EQ(r.status(), 400);
  EXPECT_EQ(r.errorsource(), "downstream");
  EXPECT_EQ(r.error(), "request failed with error: " + ref.body);
  EXPECT_EQ(r.frames_size(), 0);
}

// Graphite's own crash page (a 500 whose body begins with <body): the query's error is the page's
// text, without markup and with its character references decoded.
TEST_P(GraphiteE2E, GraphiteErrorPageBecomesItsText) {
  if (b_->crashing_target.empty()) GTEST_SKIP() << "this Graphite answers errors in plain text";
  const HttpAnswer ref = RenderJson(b_->url, b_->crashing_target, b_->from, b_->until);
  ASSERT_EQ(ref.status, 500);
  ASSERT_THAT(ref.body, StartsWith("<body"));
  pluginv2::QueryDataResponse resp;
  ASSERT_TRUE(plugin()
                  .QueryData(b_->url, {{"A", R"j({"target":")j" + b_->crashing_target + R"j("})j"}},
                             options(), resp)
                  .ok());
  const pluginv2::DataResponse& r = resp.responses().at("A");
  EXPECT_EQ(r.status(), 500);
  EXPECT_EQ(r.errorsource(), "downstream");
  EXPECT_THAT(
      r.error(),
      StartsWith("request failed with error: Graphite encountered an unexpected error while "
                 "handling your request.\nPlease contact your site administrator if the "
                 "problem persists.\n"));
  // Matches only if the quotes are real ones; left as character references, they would not fit.
  EXPECT_THAT(r.error(), HasSubstr("KeyError: 'x'"));
  for (const char* markup : {"<p>", "<pre>", "&quot;", "&#x27;"})
    EXPECT_THAT(r.error(), Not(HasSubstr(markup)));
}

TEST_P(GraphiteE2E, HealthCheckPasses) {
  pluginv2::CheckHealthResponse h;
  // Two results are checked: the call itself must succeed, and the verdict inside the response
  // must be OK.
  ASSERT_TRUE(plugin().CheckHealth(b_->url, h, b_->ds_id).ok());
  EXPECT_EQ(h.status(), pluginv2::CheckHealthResponse::OK) << h.jsondetails();
  EXPECT_EQ(h.message(), "Successfully connected to Graphite");
}

// ---- resource calls, each against Graphite's own answer to the request the plugin forwards ----

simdjson::dom::element parse(simdjson::dom::parser& p, const std::string& text) {
  simdjson::dom::element e;
  EXPECT_EQ(p.parse(text).get(e), simdjson::SUCCESS) << text;
  return e;
}

using FindNode = std::tuple<std::string, std::string, int64_t, int64_t, int64_t>;

// Turns the node list into tuples of text, id, allowChildren, expandable and leaf. Comparing these
// ignores key order and spacing in the JSON, while the order of the nodes still counts. A missing
// or mistyped member makes value() throw, which fails the test.
std::vector<FindNode> findNodes(const std::string& json) {
  simdjson::dom::parser p;
  std::vector<FindNode> out;
  // Named, since a range over a temporary result's value() would outlive it.
  simdjson::dom::array nodes = parse(p, json).get_array().value();
  for (simdjson::dom::element n : nodes) {
    out.emplace_back(std::string(n["text"].get_string().value()),
                     std::string(n["id"].get_string().value()),
                     n["allowChildren"].get_int64().value(), n["expandable"].get_int64().value(),
                     n["leaf"].get_int64().value());
  }
  return out;
}

std::vector<std::string> strings(simdjson::dom::element list) {
  std::vector<std::string> out;
  simdjson::dom::array items = list.get_array().value();
  for (simdjson::dom::element s : items) out.emplace_back(s.get_string().value());
  return out;
}

std::vector<std::string> strings(const std::string& json) {
  // The parser may end here, since the strings are copied before the function returns.
  simdjson::dom::parser p;
  return strings(parse(p, json));
}

TEST_P(GraphiteE2E, MetricsFindAndExpand) {
  const auto find = resource("metrics/find",
                             R"({"query":")" + b_->find_query + R"(","from":"-2d","until":"now"})");
  ASSERT_EQ(find.code, 200) << find.body;
  // The reference has the time range in the URL and the query in a form body, although the plugin
  // gets the three together in one JSON object.
  const HttpAnswer ref_find =
      Http(b_->url + "/metrics/find?from=-2d&until=now", Form({{"query", b_->find_query}}));
  ASSERT_EQ(ref_find.status, 200) << ref_find.body;
  EXPECT_EQ(findNodes(find.body), findNodes(ref_find.body));
  // Two empty lists would compare equal, so the query has to match something.
  EXPECT_FALSE(findNodes(find.body).empty());

  const auto expand = resource("metrics/expand", R"({"query":")" + b_->expand_query + R"("})");
  ASSERT_EQ(expand.code, 200) << expand.body;
  const HttpAnswer ref_expand =
      Http(b_->url + "/metrics/expand?" + Form({{"query", b_->expand_query}}));
  ASSERT_EQ(ref_expand.status, 200) << ref_expand.body;
  simdjson::dom::parser p;
  // Graphite's expand answers with bare names, while the plugin answers with nodes. The expected
  // node carries just the text: "e2e.plain.a" becomes ("e2e.plain.a", "", 0, 0, 0).
  std::vector<FindNode> want;
  for (const std::string& r : strings(parse(p, ref_expand.body)["results"].value()))
    want.emplace_back(r, "", 0, 0, 0);
  EXPECT_EQ(findNodes(expand.body), want);
  EXPECT_FALSE(want.empty());

  // The body has no query key, so the plugin must answer with 400 and name the missing member.
  const auto missing = resource("metrics/find", R"({"from":"-1h"})");
  EXPECT_EQ(missing.code, 400);
  EXPECT_EQ(missing.body, R"({"error":"failed to handle resource request: query is required"})");
}

TEST_P(GraphiteE2E, TagsAndTagValues) {
  const auto tags =
      resource("tags/autoComplete/tags", R"({"from":"-2d","until":"now","limit":100})");
  ASSERT_EQ(tags.code, 200) << tags.body;
  // tagPrefix is sent empty here although the plugin's caller did not give one.
  const HttpAnswer ref_tags =
      Http(b_->url + "/tags/autoComplete/tags?from=-2d&limit=100&tagPrefix=&until=now");
  ASSERT_EQ(ref_tags.status, 200);
  EXPECT_EQ(strings(tags.body), strings(ref_tags.body));
  EXPECT_THAT(strings(tags.body), ::testing::Contains(b_->tag));

  const auto values =
      resource("tags/autoComplete/values",
               R"({"expr":[")" + b_->tag_expr + R"("],"tag":")" + b_->tag + R"(","limit":100})");
  ASSERT_EQ(values.code, 200) << values.body;
  // The members the caller left out (from, until and valuePrefix) are sent as empty values.
  const HttpAnswer ref_values = Http(b_->url + "/tags/autoComplete/values?" +
                                     Form({{"expr", b_->tag_expr},
                                           {"from", ""},
                                           {"limit", "100"},
                                           {"tag", b_->tag},
                                           {"until", ""},
                                           {"valuePrefix", ""}}));
  ASSERT_EQ(ref_values.status, 200);
  EXPECT_EQ(strings(values.body), strings(ref_values.body));
  // With a single value, a wrong order or a lost entry would be harder to notice; the real server
  // has east and west.
  EXPECT_GE(strings(values.body).size(), 2u);
}

TEST_P(GraphiteE2E, Events) {
  // Builds the optional part of the JSON body: with the tag e2e it is a comma followed by
  // "tags":"e2e", and without a tag nothing, so the body stays valid either way.
  const std::string tags = b_->events_tag.empty() ? "" : R"(,"tags":")" + b_->events_tag + "\"";
  const auto events = resource("events", R"({"from":"-2d","until":"now")" + tags + "}");
  ASSERT_EQ(events.code, 200) << events.body;
  const HttpAnswer ref =
      Http(b_->url + "/events/get_data?from=-2d" +
           (b_->events_tag.empty() ? "" : "&tags=" + b_->events_tag) + "&until=now");
  ASSERT_EQ(ref.status, 200) << ref.body;
  using Event = std::tuple<int64_t, std::string, std::vector<std::string>, std::string>;
  // Reduces an event list to the four members compared. Both sides use it, but the plugin wraps
  // its list in a "data" member while Graphite returns the list itself.
  auto read = [](simdjson::dom::element list) {
    std::vector<Event> out;
    simdjson::dom::array items = list.get_array().value();
    for (simdjson::dom::element e : items) {
      out.emplace_back(e["when"].get_int64().value(), std::string(e["what"].get_string().value()),
                       strings(e["tags"].value()), std::string(e["data"].get_string().value()));
    }
    return out;
  };
  // Two parsers, since a second parse with the same one would invalidate the first document.
  simdjson::dom::parser p1, p2;
  const std::vector<Event> got = read(parse(p1, events.body)["data"].value());
  EXPECT_EQ(got, read(parse(p2, ref.body)));
  EXPECT_FALSE(got.empty());
}

TEST_P(GraphiteE2E, Version) {
  const auto version = resource("version", "", "GET");
  ASSERT_EQ(version.code, 200) << version.body;
  HttpAnswer ref = Http(b_->url + "/version");
  ASSERT_EQ(ref.status, 200);
  // Graphite's answer may end in a newline, which would otherwise land inside the expected JSON
  // string. The cast is needed because isspace is undefined for negative char values.
  while (!ref.body.empty() && std::isspace(static_cast<unsigned char>(ref.body.back())))
    ref.body.pop_back();
  // The plugin returns the bare text as a JSON string, hence the added quotes.
  EXPECT_EQ(version.body, "\"" + ref.body + "\"");
}

TEST_P(GraphiteE2E, Functions) {
  const auto functions = resource("functions", "", "GET");
  const HttpAnswer ref = Http(b_->url + "/functions");
  if (!b_->functions_answer) {
    // Graphite's own failure reaches the editor as a 500 naming Graphite's status.
    ASSERT_GE(ref.status, 400);
    // The status in the message is the one Graphite just gave to the direct request, so the test
    // does not depend on which error code it is.
    EXPECT_EQ(functions.code, 500);
    EXPECT_EQ(functions.body,
              fmt::format("{{\"error\":\"failed to handle resource request: functions request "
                          "failed: failed to parse response: request failed, status: {}\"}}",
                          ref.status));
    return;
  }
  ASSERT_EQ(ref.status, 200);
  ASSERT_EQ(functions.code, 200) << functions.body;
  std::string want = ref.body;
  // A bare Infinity is not valid JSON, so the plugin is expected to write 1e9999, a valid number
  // too large for a double. The pattern is 19 characters long, and its replacement does not
  // contain it, so the loop ends.
  for (size_t at; (at = want.find("\"default\": Infinity")) != std::string::npos;) {
    want.replace(at, 19, "\"default\": 1e9999");
  }
  // Makes sure the list had something to replace; otherwise the comparison below would not
  // exercise the rewrite.
  ASSERT_NE(want, ref.body) << "the reference list has no infinite default to patch";
  EXPECT_EQ(functions.body, want);
}

// The parameter serves as the test name's suffix, as in Graphite/GraphiteE2E.Events/demo, so one
// server can be picked with a filter. Such names may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Graphite, GraphiteE2E, ::testing::Values("real", "demo"),
                         [](const auto& info) { return info.param; });

TEST(GraphiteE2EHealth, StoppedServerFailsTheCheckWithTheClientsError) {
  const std::string url = "http://127.0.0.1:" + std::to_string(ClosedPort());
  pluginv2::CheckHealthResponse h;
  // A dead Graphite is not a failed call: the plugin must answer normally and put the ERROR
  // verdict into the response.
  ASSERT_TRUE(plugin().CheckHealth(url, h, 99).ok());
  EXPECT_EQ(h.status(), pluginv2::CheckHealthResponse::ERROR);
  EXPECT_EQ(h.message(), "Graphite health check failed. See details below");
  simdjson::dom::parser p;
  // A view into the parser's memory, valid as long as p is.
  std::string_view verbose;
  ASSERT_EQ(p.parse(h.jsondetails())["verboseMessage"].get_string().get(verbose), simdjson::SUCCESS)
      << h.jsondetails();
  EXPECT_FALSE(verbose.empty());
  // Nothing answered here, so the details must not begin with the prefix that query errors carry.
  EXPECT_THAT(std::string(verbose), Not(StartsWith("request failed with error")));
}

}  // namespace
}  // namespace e2e
