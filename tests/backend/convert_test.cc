/*
 * Checks the conversions between protobuf messages and the backend records, in both directions,
 * along with the header helpers and time functions of those records. FromProto turns a request
 * into records, and ToProto turns answers into wire messages, completing status, error source and
 * refId on the way. ToProto for a data response has a form that keeps its argument and one that
 * consumes it, and several tests run both on equal input. Other tests cover what may not reach the
 * wire: invalid UTF-8, very long error texts, and messages over a size limit. The last tests go to
 * the ends of int64 milliseconds.
 */
#include "backend/convert.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backend/records.h"
#include "config/corvane_cfg.h"
#include "data/frame_json.h"
#include "support/matchers.h"

namespace cv::backend {
namespace {

using test::FailsWith;
using test::Succeeds;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

// The accepted form is the product name, a three-part version with an optional suffix, and "(os;
// arch)" with nothing after it. Each rejected string breaks one part: a two-part version, another
// product, trailing text, a hyphen in the OS, no space after the semicolon, and no text at all.
TEST(UserAgent, ParsesOnlyTheHostForm) {
  Result<UserAgent> ua = ParseUserAgent("Corvane/10.1.0-pre (linux; amd64)");
  ASSERT_THAT(ua, Succeeds());
  EXPECT_EQ(ua->CorvaneVersion, "10.1.0-pre");
  EXPECT_EQ(ua->OS, "linux");
  EXPECT_EQ(ua->Arch, "amd64");
  EXPECT_FALSE(ua->Unknown);
  for (const char* bad :
       {"Corvane/10.1 (linux; amd64)", "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36",
        "Corvane/10.1.0 (linux; amd64) extra", "Corvane/1.2.3 (li-nux; amd64)",
        "Corvane/1.2.3 (linux;amd64)", ""}) {
    EXPECT_THAT(ParseUserAgent(bad), FailsWith("invalid user agent format")) << bad;
  }
}

TEST(FromProto, PluginContextAndSettings) {
  pluginv2::PluginContext pc;
  pc.set_orgid(2);
  pc.set_pluginid("graphite");
  pc.set_useragent("Mozilla/5.0");
  // The settings are given no type of their own, so the Type expected below can come only from the
  // plugin ID "graphite".
  auto* ds = pc.mutable_datasourceinstancesettings();
  ds->set_id(7);
  ds->set_uid("uid-7");
  ds->set_url("http://graphite");
  // Zero milliseconds has to become the default Instant and turn back into 0, so an unset time
  // survives the round trip.
  ds->set_lastupdatedms(0);
  (*ds->mutable_decryptedsecurejsondata())["password"] = "s";
  (*pc.mutable_corvaneconfig())["CV_APP_URL"] = "http://host";

  PluginContext out = FromProto(pc);
  EXPECT_EQ(out.OrgID, 2);
  EXPECT_FALSE(out.User.has_value());
  EXPECT_FALSE(out.UserAgent.has_value()) << "a browser's user agent is dropped";
  ASSERT_TRUE(out.DataSourceInstanceSettings.has_value());
  EXPECT_EQ(out.DataSourceInstanceSettings->Type, "graphite");
  EXPECT_EQ(out.DataSourceInstanceSettings->Updated, Instant());
  EXPECT_EQ(out.CorvaneConfig->Get("CV_APP_URL"), "http://host");

  // The way back takes the optional itself, so absent settings can stay absent instead of becoming
  // an empty message.
  std::optional<pluginv2::DataSourceInstanceSettings> back =
      ToProto(out.DataSourceInstanceSettings);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->lastupdatedms(), 0);
  EXPECT_EQ(back->decryptedsecurejsondata().at("password"), "s");

  // Without a plugin context the request still converts, with empty values and a config.
  PluginContext empty = FromProto(pluginv2::QueryDataRequest().plugincontext());
  EXPECT_FALSE(empty.DataSourceInstanceSettings.has_value());
  // The config pointer is set even when the message has no config, so code that receives the
  // context can call it without a null check.
  ASSERT_NE(empty.CorvaneConfig, nullptr);
  EXPECT_THAT(empty.CorvaneConfig->Config(), IsEmpty());
}

TEST(FromProto, DataQueries) {
  pluginv2::QueryDataRequest req;
  auto* q = req.add_queries();
  q->set_refid("A");
  // The wire counts in milliseconds: 1500 becomes an interval of 1.5 s, and the range below runs
  // from 1000 to 61000, which is 60000 ms or 60 s.
  q->set_intervalms(1500);
  q->mutable_timerange()->set_fromepochms(1000);
  q->mutable_timerange()->set_toepochms(61000);
  req.add_queries()->set_refid("B");  // no time range: the epoch at both ends
  QueryDataRequest out = FromProto(req);
  ASSERT_EQ(out.Queries.size(), 2u);
  EXPECT_EQ(out.Queries[0].Interval, std::chrono::milliseconds(1500));
  EXPECT_EQ(out.Queries[0].TimeRange.Duration(), std::chrono::seconds(60));
  EXPECT_EQ(out.Queries[1].TimeRange.Duration(), std::chrono::nanoseconds(0));
  // The request sets neither a format nor headers. The format falls back to Arrow, and Headers
  // stays unset, which differs from a map without entries.
  EXPECT_EQ(out.Format, DataFrameFormat::Arrow);
  EXPECT_FALSE(out.Headers.has_value());
}

TEST(Headers, OfDataAndHealthRequests) {
  QueryDataRequest q;
  // Reading must work while Headers is still unset; it yields an empty result.
  EXPECT_THAT(q.GetHTTPHeaders(), IsEmpty());
  q.SetHTTPHeader("X-Custom", "1");
  // Setting a header creates the map if needed and stores the name as given behind the "http_"
  // prefix. Lookup and deletion ignore case, so "x-custom" and "X-CUSTOM" both reach this entry.
  EXPECT_THAT(*q.Headers, ElementsAre(Pair("http_X-Custom", "1")));
  EXPECT_EQ(q.GetHTTPHeader("x-custom"), "1");
  q.DeleteHTTPHeader("X-CUSTOM");
  // Deleting the last entry leaves an empty map, not an unset one; the dereference relies on that.
  EXPECT_THAT(*q.Headers, IsEmpty());

  CheckHealthRequest h;
  // One entry for each rule: "authorization" counts without a prefix and gets its canonical
  // spelling, "http_X-Request-Id" loses its prefix, "X-Other" has no prefix and is left out, and a
  // bare "http_" yields an empty name.
  h.Headers = {{"authorization", "Bearer t"},
               {"http_X-Request-Id", "r1"},
               {"X-Other", "o"},
               {"http_", "nameless"}};
  EXPECT_THAT(h.GetHTTPHeaders(),
              UnorderedElementsAre(Pair("Authorization", ElementsAre("Bearer t")),
                                   Pair("X-Request-Id", ElementsAre("r1")),
                                   Pair("", ElementsAre("nameless"))));
}

TEST(Headers, OfResourceRequests) {
  CallResourceRequest r;
  // "accept" and "Accept" are two keys of the record but one HTTP header, so their values are
  // merged under the canonical name. The test fixes no order for the merged values.
  r.Headers = {{"accept", {"a"}}, {"Accept", {"b"}}, {"X-Y", {"1", "2"}}};
  HttpHeaders all = r.GetHTTPHeaders();
  EXPECT_THAT(all.at("Accept"), UnorderedElementsAre("a", "b"));
  EXPECT_THAT(all.at("X-Y"), ElementsAre("1", "2"));
  // A single-value lookup returns the first of several values, here "1" out of "1" and "2".
  EXPECT_EQ(r.GetHTTPHeader("x-y"), "1");
  r.SetHTTPHeader("x-new", "v");
  // Unlike data requests, resource requests store the name without a prefix and in the caller's
  // spelling. Deletion still ignores case.
  EXPECT_THAT(r.Headers.at("x-new"), ElementsAre("v"));
  r.DeleteHTTPHeader("X-New");
  EXPECT_FALSE(r.Headers.contains("x-new"));
}

// Frames are held by shared pointer, so a change the conversion makes to one is visible through
// the record that was passed in. An empty ref_id marks a frame whose refId the conversion has to
// fill in.
std::shared_ptr<data::Frame> frameNamed(std::string name, std::string ref_id = "") {
  auto f = std::make_shared<data::Frame>(std::move(name));
  f->ref_id = std::move(ref_id);
  return f;
}

// Verifies status completion, refId filling and both frame encodings.
TEST(ToProto, DataResponse) {
  QueryDataResponse resp;
  auto& m = resp.responses.emplace();
  // The first two frames have no refId and take the key "A"; the third already has "B" and must
  // keep it.
  m["A"].frames = data::Frames{frameNamed("a1"), frameNamed("a2"), frameNamed("b", "B")};
  m["E"].error = IoTimeout();
  // 42 is not an HTTP status, and this entry has no error from which another one could be derived,
  // so 0 goes out.
  m["S"].status = 42;
  m["D"].error = NewError("bad");
  m["D"].status = 404;
  m["D"].error_source = "downstream";

  Result<pluginv2::QueryDataResponse> wire = ToProto(DataFrameFormat::JSON, resp);
  ASSERT_THAT(wire, Succeeds());
  const auto& a = wire->responses().at("A");
  // An entry with neither a status nor an error is completed to 200.
  EXPECT_EQ(a.status(), 200);
  ASSERT_EQ(a.frames_size(), 3);
  EXPECT_THAT(a.frames(0), HasSubstr("\"refId\":\"A\""));
  EXPECT_THAT(a.frames(0), HasSubstr("\"data\""));
  EXPECT_THAT(a.frames(2), HasSubstr("\"refId\":\"B\""));
  EXPECT_EQ(m["A"].frames->at(1)->ref_id, "A") << "the record's frames are filled in too";
  EXPECT_EQ(a.format(), pluginv2::JSON);
  // The entry set only an error, so its status is derived from that: a timeout gives 504. Entry
  // "D" shows that a valid status set by the handler is kept.
  EXPECT_EQ(wire->responses().at("E").status(), 504);
  EXPECT_EQ(wire->responses().at("E").error(), "i/o timeout");
  EXPECT_EQ(wire->responses().at("S").status(), 0) << "an invalid status without error is not sent";
  EXPECT_EQ(wire->responses().at("D").status(), 404);
  EXPECT_EQ(wire->responses().at("D").errorsource(), "downstream");

  Result<pluginv2::QueryDataResponse> arrow = ToProto(DataFrameFormat::Arrow, resp);
  ASSERT_THAT(arrow, Succeeds());
  // The Arrow file format starts with these six magic bytes, which is enough to tell it from the
  // JSON encoding.
  EXPECT_EQ(arrow->responses().at("A").frames(0).substr(0, 6), "ARROW1");

  // The cast makes a value that the enum does not name; it has to be refused as an error and not
  // encoded in some default format.
  EXPECT_THAT(ToProto(static_cast<DataFrameFormat>(7), resp),
              FailsWith("unsupported data frame format"));
  // The map reference still points into resp, so this adds a fifth entry. One null frame fails the
  // whole conversion, not just its own query.
  m["N"].frames = data::Frames{nullptr};
  EXPECT_THAT(ToProto(DataFrameFormat::Arrow, resp), FailsWith("frame can not be nil"));
}

// The data service consumes the handler's answer; the wire bytes must not depend on which form ran.
TEST(ToProto, ConsumingFormGivesTheSameMessage) {
  // Each call builds new frames. The conversion writes refIds into shared frames, so two runs over
  // the same ones would not start from equal input.
  auto build = [] {
    auto valued = [](std::string name, std::string ref_id, std::optional<double> v) {
      auto f = frameNamed(std::move(name), std::move(ref_id));
      f->fields.push_back(data::NewField<int64_t>("t", std::nullopt, {1, 2}));
      f->fields.push_back(data::NewField("v", data::Labels{{"host", "a"}},
                                         std::vector<std::optional<double>>{v, 2.5}));
      return f;
    };
    QueryDataResponse resp;
    auto& m = resp.responses.emplace();
    // Covers a refId that is missing, one that differs from the key, and a null value in a
    // nullable field. Entry "B" has an empty frame list together with an error, a status and a
    // source.
    m["A"].frames = data::Frames{valued("a1", "", 1), valued("a2", "B", std::nullopt)};
    m["B"].frames = data::Frames{};
    m["B"].error = NewError("partial");
    m["B"].status = 502;
    m["B"].error_source = "downstream";
    m["C"].frames = data::Frames{valued("c", "", -3)};
    m["E"].error = IoTimeout();
    return resp;
  };
  for (DataFrameFormat format : {DataFrameFormat::Arrow, DataFrameFormat::JSON}) {
    SCOPED_TRACE(static_cast<int>(format));
    QueryDataResponse kept = build();
    Result<pluginv2::QueryDataResponse> from_kept = ToProto(format, kept);
    ASSERT_THAT(from_kept, Succeeds());

    QueryDataResponse consumed = build();
    // Weak pointers watch the frames without keeping them alive, so they expire once the
    // conversion has let go of the last owner.
    std::vector<std::weak_ptr<data::Frame>> frames;
    for (auto& [ref_id, entry] : *consumed.responses) {
      if (entry.frames) frames.insert(frames.end(), entry.frames->begin(), entry.frames->end());
    }
    Result<pluginv2::QueryDataResponse> from_consumed = ToProto(format, std::move(consumed));
    ASSERT_THAT(from_consumed, Succeeds());

    // Equal sizes first: the loop below walks only the entries of the keeping form and would miss
    // an extra one in the other.
    ASSERT_EQ(from_consumed->responses_size(), from_kept->responses_size());
    for (const auto& [ref_id, wire] : from_kept->responses()) {
      SCOPED_TRACE(ref_id);
      // Entries are compared one by one because protobuf promises no order for map entries when it
      // writes a whole message.
      EXPECT_EQ(from_consumed->responses().at(ref_id).SerializeAsString(),
                wire.SerializeAsString());
    }
    // Agreement alone would also hold if both forms lost the frames, so one count is checked
    // directly.
    EXPECT_EQ(from_consumed->responses().at("C").frames_size(), 1);
    for (const auto& f : frames)
      EXPECT_TRUE(f.expired()) << "the consumed answer still holds a frame";
    EXPECT_TRUE(
        consumed.responses->empty());  // NOLINT(bugprone-use-after-move): consumed by design
  }

  // The consuming form must report a null frame with the same error as the keeping form.
  QueryDataResponse with_nil = build();
  (*with_nil.responses)["N"].frames = data::Frames{nullptr};
  EXPECT_THAT(ToProto(DataFrameFormat::Arrow, std::move(with_nil)),
              FailsWith("frame can not be nil"));
}

TEST(ToProto, HealthAndResource) {
  EXPECT_EQ(ToProto(CheckHealthResult{HealthStatus::Error, "down", "{}"}).status(),
            pluginv2::CheckHealthResponse::ERROR);
  // A health status outside the enum throws on conversion, while its string form falls back to the
  // decimal number.
  EXPECT_THROW(ToProto(CheckHealthResult{static_cast<HealthStatus>(3), "", ""}), ProgrammingError);
  EXPECT_EQ(HealthStatusString(static_cast<HealthStatus>(3)), "3");

  CallResourceResponse r{201, {{"X-A", {"1", "2"}}}, "body"};
  pluginv2::CallResourceResponse w = ToProto(r);
  EXPECT_EQ(w.code(), 201);
  EXPECT_THAT(w.headers().at("X-A").values(), ElementsAre("1", "2"));

  EXPECT_EQ(ToProto(SubscribeStreamResponse{}).data(), "");
}

// Protobuf string fields must hold UTF-8, or a strict reader drops the whole message with every
// query in it; error texts that carry a server's body are also cut.
TEST(ToProto, TextsReachTheWireAsUtf8AndErrorsCut) {
  QueryDataResponse resp;
  auto& m = resp.responses.emplace();
  // The literal is split because a hex escape takes every hex digit that follows. Without the
  // breaks, the "b" of "berpr" and the "f" of "fen" would become part of \xfc.
  m["A"].error = NewError(
      "Fehler: Datei \xfc"
      "berpr\xfc"
      "fen");
  m["A"].status = 404;
  // 4 << 20 is 4194304 bytes, the number that the cut text has to report.
  m["B"].error = NewError(std::string(4 << 20, 'e'));
  Result<pluginv2::QueryDataResponse> wire = ToProto(DataFrameFormat::Arrow, resp);
  ASSERT_THAT(wire, Succeeds());
  pluginv2::QueryDataResponse strict;
  // Parsing the bytes into a new message puts the text through a reader, which building the
  // message in memory does not do.
  ASSERT_TRUE(strict.ParseFromString(wire->SerializeAsString()));
  EXPECT_EQ(strict.responses().at("A").error(),
            "Fehler: Datei \uFFFDberpr\uFFFD"
            "fen");
  const std::string& cut = strict.responses().at("B").error();
  // The cut keeps the first kMaxWireErrorTextBytes bytes and adds a note with the original length,
  // so the text on the wire is longer than the constant by that note.
  EXPECT_EQ(cut, std::string(kMaxWireErrorTextBytes, 'e') + "... [cut, 4194304 bytes in all]");

  pluginv2::CheckHealthResponse health;
  ASSERT_TRUE(health.ParseFromString(
      ToProto(CheckHealthResult{HealthStatus::Error, "caf\xe9", "{}"}).SerializeAsString()));
  EXPECT_EQ(health.message(), "caf\uFFFD");

  pluginv2::CallResourceResponse resource;
  ASSERT_TRUE(resource.ParseFromString(
      ToProto(CallResourceResponse{200, {{"X-\xe9", {"a\xff", "ok"}}}, "\xff bytes stay"})
          .SerializeAsString()));
  // Header names and values are strings on the wire and get repaired. The body is raw bytes, so
  // its \xff has to arrive unchanged.
  EXPECT_THAT(resource.headers().at("X-\uFFFD").values(), ElementsAre("a\uFFFD", "ok"));
  EXPECT_EQ(resource.body(), "\xff bytes stay");

  pluginv2::ValidationResponse validation;
  // \xc3 begins a two-byte sequence that never ends, and \x80 continues one that never began. Each
  // becomes one replacement character.
  ASSERT_TRUE(validation.ParseFromString(
      ToProto(ValidationResponse{false, StatusResult{"Failure", "bad \xc3", "r", 400}, {"w\x80"}})
          .SerializeAsString()));
  EXPECT_EQ(validation.result().message(), "bad \uFFFD");
  EXPECT_THAT(validation.warnings(), ElementsAre("w\uFFFD"));
}

// One response message cannot pass 2 GiB (gRPC aborts the process); the queries whose frames do
// not fit leave as errors and the others still arrive.
TEST(ToProto, QueriesThatDoNotFitBecomeErrors) {
  auto build = [] {
    // The name carries the weight: an encoded frame takes at least as many bytes as its name.
    auto sized = [](size_t bytes) {
      auto f = frameNamed(std::string(bytes, 'n'));
      return f;
    };
    QueryDataResponse resp;
    auto& m = resp.responses.emplace();
    m["A"].frames = data::Frames{sized(100)};
    // Small frames stand on both sides of the large one, so this shows that a query loses all its
    // frames and does not leave with a part of them.
    m["B"].frames = data::Frames{sized(100), sized(3000), sized(100)};
    m["C"].frames = data::Frames{sized(100)};
    m["C"].error = NewError("partial");
    m["C"].status = 502;
    return resp;
  };
  for (bool consume : {false, true}) {
    SCOPED_TRACE(consume);
    QueryDataResponse resp = build();
    // The 3000-byte name in "B" is over this limit by itself, while the small frames of "A" and
    // "C" fit together with the error of "B".
    constexpr size_t kLimit = 2000;
    Result<pluginv2::QueryDataResponse> wire =
        consume ? ToProto(DataFrameFormat::JSON, std::move(resp), kLimit)
                : ToProto(DataFrameFormat::JSON, resp, kLimit);
    ASSERT_THAT(wire, Succeeds());
    EXPECT_LE(wire->ByteSizeLong(), kLimit);
    const auto& a = wire->responses().at("A");
    EXPECT_EQ(a.frames_size(), 1);
    EXPECT_EQ(a.status(), 200);
    const auto& b = wire->responses().at("B");
    EXPECT_EQ(b.frames_size(), 0);
    EXPECT_EQ(b.error(), kResponseTooLarge);
    EXPECT_EQ(b.status(), 500);
    EXPECT_EQ(b.errorsource(), "downstream");
    // "C" comes after the query that did not fit and still gets its frame, its own error text and
    // its own status.
    const auto& c = wire->responses().at("C");
    EXPECT_EQ(c.frames_size(), 1);
    EXPECT_EQ(c.error(), "partial");
    EXPECT_EQ(c.status(), 502);
  }
  // Even with no room for frames at all, every query gets its answer: the bare error.
  QueryDataResponse resp = build();
  // Ten bytes cannot hold even the three map keys with their framing, so the limit does not hold
  // back the bare errors. The "partial" error of "C" gives way to the size error here.
  Result<pluginv2::QueryDataResponse> none = ToProto(DataFrameFormat::Arrow, resp, 10);
  ASSERT_THAT(none, Succeeds());
  for (const char* ref : {"A", "B", "C"})
    EXPECT_EQ(none->responses().at(ref).error(), kResponseTooLarge) << ref;
}

TEST(ToProto, ResourceMessagesThatDoNotFit) {
  const CallResourceResponse big{200, {{"Content-Type", {"text/plain"}}}, std::string(5000, 'b')};
  // The 5000-byte body exceeds 4096. With true, the answer is replaced by a complete 500 response
  // with a JSON body and its own content type.
  Result<pluginv2::CallResourceResponse> first = ResourceMessageToProto(big, true, 4096);
  ASSERT_THAT(first, Succeeds());
  EXPECT_EQ(first->code(), 500);
  EXPECT_EQ(
      first->body(),
      R"({"error":"resource response too large: 5000 bytes of body do not fit into one message"})");
  EXPECT_THAT(first->headers().at("Content-Type").values(), ElementsAre("application/json"));
  // With false, no substitute answer is made and the caller gets the error itself.
  EXPECT_THAT(ResourceMessageToProto(big, false, 4096),
              FailsWith(HasSubstr("resource response too large")));
  // 6000 bytes leave room for the body and the header, and the result must then equal the plain
  // conversion.
  Result<pluginv2::CallResourceResponse> fits = ResourceMessageToProto(big, true, 6000);
  ASSERT_THAT(fits, Succeeds());
  EXPECT_EQ(fits->SerializeAsString(), ToProto(big).SerializeAsString());
}

TEST(SettingsBytes, RoundTrip) {
  // Absent settings and an empty byte string stand for each other in both directions.
  EXPECT_THAT(DataSourceInstanceSettingsToProtoBytes(std::nullopt), Succeeds(""));
  Result<std::optional<DataSourceInstanceSettings>> none =
      DataSourceInstanceSettingsFromProto("", "graphite");
  ASSERT_THAT(none, Succeeds());
  EXPECT_FALSE(none->has_value());

  DataSourceInstanceSettings s;
  s.ID = 9;
  s.URL = "http://g";
  s.Updated = InstantFromMillis(1700000000123);
  Result<std::string> bytes = DataSourceInstanceSettingsToProtoBytes(s);
  ASSERT_THAT(bytes, Succeeds());
  // The type is not taken from the bytes: s has none, and the plugin ID passed here supplies it.
  auto back = DataSourceInstanceSettingsFromProto(*bytes, "graphite");
  ASSERT_THAT(back, Succeeds());
  ASSERT_TRUE(back->has_value());
  EXPECT_EQ((*back)->URL, "http://g");
  EXPECT_EQ((*back)->Type, "graphite");
  EXPECT_EQ(MillisFromInstant((*back)->Updated), 1700000000123);
  // Both bytes have the varint continuation bit set, so the first field tag never ends and parsing
  // fails.
  EXPECT_FALSE(DataSourceInstanceSettingsFromProto("\xff\xff", "graphite").has_value());
}

TEST(Records, MillisecondInstantsAreExactForEveryInt64) {
  // Ascending; int64 nanoseconds hold only 1677 to 2262.
  const std::vector<std::pair<int64_t, int64_t>> ms_to_seconds = {
      {INT64_MIN, -9223372036854776},
      {-12'623'000'000'001, -12623000001},  // 1570
      {-1500, -2},
      {-1, -1},
      {0, 0},
      {1999, 1},
      {10'000'000'000'000, 10000000000},  // 2286
      {INT64_MAX, 9223372036854775},
  };
  for (size_t i = 0; i < ms_to_seconds.size(); ++i) {
    const auto [ms, seconds] = ms_to_seconds[i];
    const Instant t = InstantFromMillis(ms);
    // Seconds are rounded down, not toward zero: -1500 ms lies in second -2, 500 ms after its
    // start, and 1999 ms lies in second 1.
    EXPECT_EQ(t.UnixSeconds(), seconds) << ms;
    EXPECT_EQ(MillisFromInstant(t), ms);
    // The table ascends, so comparing neighbours also tests the ordering across zero and at both
    // ends of the range.
    if (i > 0) {
      EXPECT_LT(InstantFromMillis(ms_to_seconds[i - 1].first), t) << ms;
    }
  }
  // Going back to milliseconds rounds toward zero, unlike the seconds above: -1999999 ns is
  // -1.999999 ms and gives -1, and -999999 ns gives 0.
  EXPECT_EQ(MillisFromInstant(Instant(std::chrono::nanoseconds(-1999999))), -1) << "truncates";
  EXPECT_EQ(MillisFromInstant(Instant(std::chrono::nanoseconds(-999999))), 0);
  EXPECT_EQ(InstantFromMillis(1500) - InstantFromMillis(-1500), std::chrono::seconds(3));
  // The instants are exact, but their difference is in int64 nanoseconds, which cannot hold it, so
  // it stops at the largest or smallest value instead of overflowing.
  EXPECT_EQ(InstantFromMillis(INT64_MAX) - InstantFromMillis(0), std::chrono::nanoseconds::max());
  EXPECT_EQ(InstantFromMillis(INT64_MIN) - InstantFromMillis(0), std::chrono::nanoseconds::min());
  // Adding 1000001 ns to -1 ms crosses the epoch and has to land exactly 1 ns after it.
  EXPECT_EQ(InstantFromMillis(-1) + std::chrono::nanoseconds(1'000'001),
            InstantFromMillis(0) + std::chrono::nanoseconds(1));
  EXPECT_EQ(DurationFromMillis(1500), std::chrono::milliseconds(1500));
  EXPECT_EQ(DurationFromMillis(INT64_MAX), std::chrono::nanoseconds::max());
  EXPECT_EQ(DurationFromMillis(INT64_MIN), std::chrono::nanoseconds::min());
}

TEST(FromProto, MillisecondsAtTheEndsOfInt64) {
  pluginv2::QueryDataRequest req;
  auto* q = req.add_queries();
  q->set_intervalms(INT64_MAX);
  q->mutable_timerange()->set_fromepochms(INT64_MIN);
  q->mutable_timerange()->set_toepochms(INT64_MAX);
  auto* settings = req.mutable_plugincontext()->mutable_datasourceinstancesettings();
  // 2^62 ms is far beyond what int64 nanoseconds can count, so the time must not pass through them
  // on its way in and out.
  settings->set_lastupdatedms(int64_t{1} << 62);
  QueryDataRequest out = FromProto(req);
  ASSERT_EQ(out.Queries.size(), 1u);
  EXPECT_EQ(out.Queries[0].Interval, std::chrono::nanoseconds::max());
  EXPECT_EQ(MillisFromInstant(out.Queries[0].TimeRange.From), INT64_MIN);
  EXPECT_EQ(MillisFromInstant(out.Queries[0].TimeRange.To), INT64_MAX);
  // Both ends of the range stay exact, as the two checks above show; only the distance between
  // them is capped.
  EXPECT_EQ(out.Queries[0].TimeRange.Duration(), std::chrono::nanoseconds::max());
  EXPECT_EQ(ToProto(out.PluginContext.DataSourceInstanceSettings)->lastupdatedms(),
            int64_t{1} << 62);
}

TEST(Records, Enums) {
  EXPECT_EQ(AdmissionRequestOperationString(AdmissionRequestOperation::Update), "UPDATE");
  // A value the enum does not name is printed as its number.
  EXPECT_EQ(AdmissionRequestOperationString(static_cast<AdmissionRequestOperation>(9)), "9");
  EXPECT_THAT(NewInitialData("{\"a\":"), FailsWith("invalid JSON data"));
  EXPECT_EQ(DataSourceInstanceSettings{}.GVK().Kind, "DataSourceInstanceSettings");
}

}  // namespace
}  // namespace cv::backend
