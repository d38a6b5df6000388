// The resource routes of the query editor: the route table, the generic handler that bounds and
// decodes the request body and writes the reply, the shared Graphite request, and the seven route
// functions.
#include <functional>
#include <map>
#include <optional>
#include <simdjson.h>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/json_writer.h"
#include "core/strings.h"
#include "graphite/datasource.h"
#include "graphite/decode.h"
#include "graphite/json_internal.h"
#include "graphite/query.h"
#include "graphite/url.h"
#include "tracing/tracing.h"

namespace graphite {
namespace {

namespace dom = simdjson::dom;
using cv::backend::httpadapter::Request;
using cv::backend::httpadapter::ResponseWriter;

// ---- JSON records ----

const char* typeName(dom::element_type t) {
  return internal::JsonTypeName(t);
}

// Builds the one message the readers below share. The type name is followed by "value" for
// non-string types, and `what` names the member or record that was being read.
cv::Error typeError(dom::element got, std::string_view what, std::string_view want) {
  return cv::NewError(fmt::format("cannot decode {} {} into {} of type {}", typeName(got.type()),
                                  got.type() == dom::element_type::STRING ? "" : "value", what,
                                  want));
}

// The element returned points into `parser`, so the parser must outlive it and must not parse
// anything else while it is in use. Empty input is an error here, not null.
cv::Result<dom::element> parseJson(dom::parser& parser, std::string_view json) {
  dom::element root;
  if (auto err = parser.parse(json.data(), json.size()).get(root))
    return cv::Unexpected(
        cv::NewError(fmt::format("invalid JSON: {}", simdjson::error_message(err))));
  return root;
}

// Null succeeds and leaves `out` untouched, so a null member reads the same as a missing one: the
// field keeps the default it was declared with. The text is copied, so it outlives the parser.
cv::Status readText(dom::element v, std::string_view what, std::string& out) {
  if (v.is_null()) return cv::Ok();
  if (!v.is_string()) return cv::Unexpected(typeError(v, what, "string"));
  out = std::string(std::string_view(v));
  return cv::Ok();
}

// Accepts only what simdjson classes as a signed 64-bit integer. 5.0 is a double and
// 9223372036854775808 is unsigned, so both fail instead of being rounded or wrapped.
cv::Status readInt(dom::element v, std::string_view what, int64_t& out) {
  if (v.is_null()) return cv::Ok();
  if (v.type() != dom::element_type::INT64) return cv::Unexpected(typeError(v, what, "integer"));
  out = int64_t(v);
  return cv::Ok();
}

// Keeps null and [] apart: null empties the optional, [] leaves it holding an empty list. Unlike
// readText, null here also wipes a value read earlier from a duplicate key.
cv::Status readTextList(dom::element v, std::string_view what,
                        std::optional<std::vector<std::string>>& out) {
  if (v.is_null()) {
    out.reset();
    return cv::Ok();
  }
  if (!v.is_array()) return cv::Unexpected(typeError(v, what, "list of texts"));
  // Starts a fresh list, so a repeated key replaces the earlier list instead of adding to it.
  out.emplace();
  for (dom::element item : dom::array(v)) {
    // Declared inside the loop so that a null item becomes an empty text, not a copy of the one
    // before: ["a",null] gives "a" and "".
    std::string s;
    if (auto st = readText(item, what, s); !st) return st;
    out->push_back(std::move(s));
  }
  return cv::Ok();
}

// Runs `member` for each key of an object (null: none); other values fail.
cv::Status forEachMember(dom::element v, std::string_view what,
                         const std::function<cv::Status(std::string_view, dom::element)>& member) {
  if (v.is_null()) return cv::Ok();
  if (!v.is_object()) return cv::Unexpected(typeError(v, what, "object"));
  // Members come in document order and repeated keys are each passed on, so the last non-null
  // value wins for texts and integers. The first failure ends the walk.
  for (auto [key, value] : dom::object(v))
    if (auto st = member(key, value); !st) return st;
  return cv::Ok();
}

// Runs `item` for each element of a list; null gives no list.
cv::Status forEachItem(dom::element v, std::string_view what, bool& present,
                       const std::function<cv::Status(dom::element)>& item) {
  // Set before the type check, so a value that is neither null nor a list reports present together
  // with the error.
  present = !v.is_null();
  if (!present) return cv::Ok();
  if (!v.is_array()) return cv::Unexpected(typeError(v, what, "list"));
  for (dom::element e : dom::array(v))
    if (auto st = item(e); !st) return st;
  return cv::Ok();
}

// Record for the routes that take no input. Decode ignores the value, but the handler parses the
// body first, so malformed JSON is still refused with 400.
struct AnyJson {
  static cv::Result<AnyJson> Decode(dom::element) { return AnyJson{}; }
};

// Keys are compared with cv::EqualFold instead of byte for byte, and unknown keys are skipped.
// Fields that are missing or null stay empty, which the route then treats as not given.
struct EventsRequest {
  std::string tags, from, until;
  static cv::Result<EventsRequest> Decode(dom::element v) {
    EventsRequest r;
    auto st = forEachMember(v, "the events request", [&](std::string_view k, dom::element m) {
      if (cv::EqualFold(k, "tags")) return readText(m, "tags", r.tags);
      if (cv::EqualFold(k, "from")) return readText(m, "from", r.from);
      if (cv::EqualFold(k, "until")) return readText(m, "until", r.until);
      return cv::Ok();
    });
    if (!st) return cv::Unexpected(st.error());
    return r;
  }
};

// Shared by the find and expand routes, which both refuse an empty `query`; Decode itself does not
// require it.
struct MetricsFindRequest {
  std::string from, until, query;
  static cv::Result<MetricsFindRequest> Decode(dom::element v) {
    MetricsFindRequest r;
    auto st = forEachMember(v, "the metrics request", [&](std::string_view k, dom::element m) {
      if (cv::EqualFold(k, "from")) return readText(m, "from", r.from);
      if (cv::EqualFold(k, "until")) return readText(m, "until", r.until);
      if (cv::EqualFold(k, "query")) return readText(m, "query", r.query);
      return cv::Ok();
    });
    if (!st) return cv::Unexpected(st.error());
    return r;
  }
};

struct TagsRequest {
  std::string from, until, tag_prefix;
  // Zero stands for "not given": a missing limit, a null one and an explicit 0 all end up here as
  // 0, and addLimit then sends no parameter.
  int64_t limit = 0;
  static cv::Result<TagsRequest> Decode(dom::element v) {
    TagsRequest r;
    auto st = forEachMember(v, "the tags request", [&](std::string_view k, dom::element m) {
      if (cv::EqualFold(k, "from")) return readText(m, "from", r.from);
      if (cv::EqualFold(k, "until")) return readText(m, "until", r.until);
      if (cv::EqualFold(k, "limit")) return readInt(m, "limit", r.limit);
      if (cv::EqualFold(k, "tagPrefix")) return readText(m, "tagPrefix", r.tag_prefix);
      return cv::Ok();
    });
    if (!st) return cv::Unexpected(st.error());
    return r;
  }
};

struct TagValuesRequest {
  // Missing, null and [] all lead to the same request, since tagValues adds `expr` only when the
  // list holds something.
  std::optional<std::vector<std::string>> expr;
  std::string tag, from, until, value_prefix;
  int64_t limit = 0;
  static cv::Result<TagValuesRequest> Decode(dom::element v) {
    TagValuesRequest r;
    auto st = forEachMember(v, "the tag values request", [&](std::string_view k, dom::element m) {
      if (cv::EqualFold(k, "expr")) return readTextList(m, "expr", r.expr);
      if (cv::EqualFold(k, "tag")) return readText(m, "tag", r.tag);
      if (cv::EqualFold(k, "from")) return readText(m, "from", r.from);
      if (cv::EqualFold(k, "until")) return readText(m, "until", r.until);
      if (cv::EqualFold(k, "limit")) return readInt(m, "limit", r.limit);
      if (cv::EqualFold(k, "valuePrefix")) return readText(m, "valuePrefix", r.value_prefix);
      return cv::Ok();
    });
    if (!st) return cv::Unexpected(st.error());
    return r;
  }
};

// ---- replies ----

struct RouteResult {
  // Body and error are alternatives: when `error` is set the handler reads only it and `status`,
  // and the body is ignored.
  std::string body;
  int status = 200;
  std::optional<cv::Error> error;
};

// The status is the one sent to the caller of the route, not the one Graphite answered with.
RouteResult routeError(int status, cv::Error err) {
  return RouteResult{{}, status, std::move(err)};
}

// The status has to go out before the body. The message is written through the JSON writer, so
// quotes and markup in an error text cannot break the reply's form.
void writeErrorResponse(ResponseWriter& w, int status, std::string_view message) {
  w.WriteHeader(status);
  std::string body;
  cv::json::Writer(body, {.escape_html = true})
      .BeginObject()
      .Key("error")
      .String(message)
      .EndObject();
  w.Write(body);
}

// ---- the Graphite side ----

struct GraphiteAnswer {
  // doGraphiteRequest returns one of these only for a status from 200 to 299; the 0 is just the
  // value before it is filled.
  std::string body;
  int status = 0;
};

// Sends req and reads its answer under `cap`; any failure is status 500.
cv::Result<GraphiteAnswer> doGraphiteRequest(const cv::Context& ctx, const DataSource& ds,
                                             cv::httpclient::Request req, int64_t cap) {
  auto [span_ctx, span] = cv::tracing::DefaultTracer()->Start(ctx, "graphite request");
  span->SetAttribute("datasource_id", ds.info().Id);
  // Ends the span on each of the return paths below. It is declared after `span`, so it is
  // destroyed first, while the span still exists.
  struct EndOnReturn {
    cv::tracing::Span& span;
    ~EndOnReturn() { span.End(); }
  } end{*span};
  auto resp = ds.info().HTTPClient->Do(ctx, std::move(req));
  if (!resp) {
    cv::tracing::Error(*span, resp.error());
    return cv::Unexpected(cv::Wrap("failed to complete request: ", resp.error()));
  }
  span->SetAttribute("graphite.response.code", int64_t{resp->status_code});
  // The body is read before the status is looked at, because a refused request's body is wanted
  // for the log. It is closed straight after, ahead of the checks, so that failed reads close it
  // too.
  auto body = Decode(ctx, resp->header.Get("Content-Encoding"), *resp->body, cap);
  resp->body->Close();
  if (!body)
    return cv::Unexpected(cv::Wrap("failed to parse response: ",
                                   cv::Wrap("failed to read response: ", body.error())));
  // The body goes to the log only; the caller's message carries just the status. A 404 from
  // Graphite on metrics/find thus reaches the user as a 500 whose text ends in "request failed,
  // status: 404".
  if (resp->status_code < 200 || resp->status_code > 299) {
    ds.logger().Warn("Request failed", "status", resp->status, "body", BodyForLog(*body));
    return cv::Unexpected(cv::NewError(
        fmt::format("failed to parse response: request failed, status: {}", resp->status_code)));
  }
  return GraphiteAnswer{std::move(*body), resp->status_code};
}

// The answer as JSON, handed to `decode`; its failure is "failed to unmarshal response".
cv::Status decodeAnswer(std::string& body, const std::function<cv::Status(dom::element)>& decode) {
  // Edits the caller's body in place and must come before parsing, since simdjson refuses a whole
  // document over one unpaired surrogate escape.
  internal::ReplaceLoneSurrogateEscapes(body);
  // The parser dies with this call, so `decode` must copy out whatever it wants to keep; elements
  // or string views stored by it would dangle.
  dom::parser parser;
  auto root = parseJson(parser, body);
  // Parse failures and failures of `decode` share one path and get the same prefix. That includes
  // a "reply too large" from the bound, which is why BoundedReply::Finish looks at its own flag
  // before this status.
  cv::Status st = root ? decode(*root) : cv::Status(cv::Unexpected(root.error()));
  if (!st)
    return cv::Unexpected(cv::Wrap("failed to parse response: ",
                                   cv::Wrap("failed to unmarshal response: ", st.error())));
  return cv::Ok();
}

using Writer = cv::json::Writer;

// A few bytes of answer (`{}`, `""`) can stand for a record of sixty in the reply, so millions of
// them would make a reply of gigabytes: the reply may take this many times the answer's bytes,
// plus an allowance that keeps small answers of short names clear of the bound.
constexpr size_t kReplyBytesPerAnswerByte = 8;
// One MiB. An answer of 1,000,000 bytes may therefore become a reply of 8 * 1,000,000 + 1,048,576
// = 9,048,576 bytes.
constexpr size_t kReplyAllowanceBytes = size_t{1} << 20;

// The shortest records of the replies (with the comma that follows one).
constexpr size_t kMinNodeBytes =
    sizeof(R"({"text":"","id":"","allowChildren":0,"expandable":0,"leaf":0},)") - 1;
// The 1 taken off is the literal's closing NUL, which leaves 43 bytes; the node literal above
// comes to 62.
constexpr size_t kMinEventBytes = sizeof(R"({"when":0,"what":"","tags":null,"data":""},)") - 1;

// The re-encoded reply, checked against its bound as it grows, so an answer that would pass it
// stops at the bound instead of being built first.
class BoundedReply {
 public:
  // The limit is fixed here from the size of the answer, so the body must be passed in at its full
  // size, after decompression.
  explicit BoundedReply(size_t answer_bytes)
      : answer_bytes_(answer_bytes),
        limit_(answer_bytes * kReplyBytesPerAnswerByte + kReplyAllowanceBytes),
        writer_(out_, {.escape_html = true}) {}
  BoundedReply(const BoundedReply&) = delete;  // the writer refers to out_
  BoundedReply& operator=(const BoundedReply&) = delete;

  Writer& w() { return writer_; }
  // Meant to be called after each record: the text can then overshoot the limit by no more than
  // the record just written. A size equal to the limit still passes.
  cv::Status Check() const { return out_.size() <= limit_ ? cv::Ok() : tooLarge(); }
  // Fails at once when `records` records of at least `min_bytes` each cannot fit, so a reply
  // that is bound to fail is not built first.
  cv::Status Expect(size_t records, size_t min_bytes) const {
    // Dividing the limit avoids the overflow that records * min_bytes could have. With a limit of
    // 9,048,576 and 62-byte nodes, 145,944 records pass; a 1,000,000-byte list of 333,333 `{}` is
    // refused before anything is written. `min_bytes` must not be zero.
    if (records <= limit_ / min_bytes) return cv::Ok();
    return tooLarge();
  }
  // The reply once `decoded` (the reading of the answer, which stops at the bound) is done: a
  // passed bound is the cause even when it cut the reading short.
  cv::Result<std::string> Finish(const cv::Status& decoded) {
    if (exceeded_ || out_.size() > limit_) return cv::Unexpected(tooLarge().error());
    if (!decoded) return cv::Unexpected(decoded.error());
    // Moves the text out, so call Finish once, last, and after the closing brackets have been
    // written.
    return std::move(out_);
  }

 private:
  cv::Status tooLarge() const {
    // Recorded even though the method is const, so that Finish can name this cause after
    // decodeAnswer has wrapped the returned error in its own prefixes.
    exceeded_ = true;
    return cv::Unexpected(cv::NewError(fmt::format(
        "reply too large: more than {} bytes, {} times the {} bytes of Graphite's answer plus {}",
        limit_, kReplyBytesPerAnswerByte, answer_bytes_, kReplyAllowanceBytes)));
  }

  size_t answer_bytes_;
  size_t limit_;
  // The size of out_ alone is not enough: when Expect refuses, almost nothing has been written
  // yet.
  mutable bool exceeded_ = false;
  // Must stay declared before writer_, which is built on it; members are initialised in
  // declaration order.
  std::string out_;
  Writer writer_;
};

// Passes on the difference between no list (null) and an empty one ([]).
void writeTextList(Writer& w, const std::optional<std::vector<std::string>>& list) {
  if (!list) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const auto& s : *list) w.String(s);
  w.EndArray();
}

// Writes the records of a list answer through `item`, within the reply's bound; null stays null.
cv::Status writeBoundedList(BoundedReply& reply, dom::element root, std::string_view what,
                            size_t min_record_bytes,
                            const std::function<cv::Status(dom::element)>& item) {
  Writer& w = reply.w();
  if (root.is_null()) {
    w.Null();
    return cv::Ok();
  }
  // Gives up early on a count that cannot fit. simdjson caps the size it reports at 16,777,215, so
  // this is only a first filter and the check after each record is still needed. A root that is no
  // list falls through to forEachItem, which reports the type error.
  if (root.is_array())
    if (auto st = reply.Expect(dom::array(root).size(), min_record_bytes); !st) return st;
  w.BeginArray();
  // Only there because forEachItem asks for it; null was already dealt with above.
  bool present = false;
  auto items = forEachItem(root, what, present, [&](dom::element e) {
    if (auto st = item(e); !st) return st;
    return reply.Check();
  });
  // Closed after a failure as well, so the writer's nesting stays balanced for the caller, which
  // may still have an object to end. Finish discards the text in that case.
  w.EndArray();
  return items;
}

using Shape = std::function<cv::Result<std::string>(std::string&)>;

// Holds nothing but a reference, so copies are cheap, and each copy is valid only as long as the
// data source lives.
struct Routes {
  const DataSource& ds;

  cv::Result<cv::httpclient::Request> build(const cv::Context& ctx, std::string_view path,
                                            std::string_view method,
                                            std::optional<std::string> body, const Values* params,
                                            const HeaderList* headers) const {
    return CreateRequest(ctx, ds.info(), ds.logger(), path, method, std::move(body), params,
                         headers);
  }

  // The steps shared by the routes: build, send, then shape the answer.
  RouteResult run(const cv::Context& ctx, std::string_view path, std::string_view method,
                  std::optional<std::string> body, const Values* params, const HeaderList* headers,
                  std::string_view create_text, std::string_view failed_text,
                  const Shape& shape) const {
    // Each failure in the three steps becomes a 500, with `create_text` or `failed_text` telling
    // which side of the sending it happened on. A success passes on Graphite's own 2xx status.
    auto req = build(ctx, path, method, std::move(body), params, headers);
    if (!req) return routeError(500, cv::Wrap(fmt::format("{} ", create_text), req.error()));
    auto answer = doGraphiteRequest(ctx, ds, std::move(*req), ds.caps().ResourceResponse());
    if (!answer) return routeError(500, cv::Wrap(fmt::format("{}: ", failed_text), answer.error()));
    // The body is handed over as a mutable reference because the shapes that use decodeAnswer have
    // it edited in place.
    auto reply = shape(answer->body);
    if (!reply) return routeError(500, cv::Wrap(fmt::format("{}: ", failed_text), reply.error()));
    return RouteResult{std::move(*reply), answer->status, std::nullopt};
  }

  RouteResult events(const cv::Context& ctx, const EventsRequest& r) const {
    // Graphite reads empty from/until as times that match no event; left out, its defaults apply.
    Values params;
    if (!r.from.empty()) params["from"] = {r.from};
    if (!r.until.empty()) params["until"] = {r.until};
    if (!r.tags.empty()) params["tags"] = {r.tags};
    return run(ctx, "events/get_data", "GET", std::nullopt, &params, nullptr,
               "failed to create events request", "events request failed", eventList);
  }

  // Writes each event as soon as it is read instead of collecting them first.
  // [{"when":5,"what":"x"}] becomes {"data":[{"when":5,"what":"x","tags":null,"data":""}]}, and a
  // null answer becomes {"data":null}.
  static cv::Result<std::string> eventList(std::string& body) {
    BoundedReply reply(body.size());
    Writer& w = reply.w();
    w.BeginObject().Key("data");
    auto st = decodeAnswer(body, [&](dom::element root) {
      return writeBoundedList(reply, root, "the events", kMinEventBytes, [&](dom::element e) {
        // Fresh for each event, so a member one event lacks is not filled from the previous one.
        std::string what, data;
        int64_t when = 0;
        std::optional<std::vector<std::string>> tags;
        auto m = forEachMember(e, "an event", [&](std::string_view k, dom::element v) {
          if (cv::EqualFold(k, "when")) return readInt(v, "when", when);
          if (cv::EqualFold(k, "what")) return readText(v, "what", what);
          if (cv::EqualFold(k, "tags")) return readTextList(v, "tags", tags);
          if (cv::EqualFold(k, "data")) return readText(v, "data", data);
          return cv::Ok();
        });
        // Nothing is written until the whole event has been read. The reply's key order is thus
        // independent of the answer's, and a bad event leaves no half record.
        if (!m) return m;
        w.BeginObject().Key("when").Int(when).Key("what").String(what).Key("tags");
        writeTextList(w, tags);
        w.Key("data").String(data).EndObject();
        return cv::Ok();
      });
    });
    // Runs whether or not the reading worked, to close the object opened before decodeAnswer;
    // Finish then decides between text and error.
    w.EndObject();
    return reply.Finish(st);
  }

  // Same scheme as eventList but with no enclosing object, so a null answer gives a bare null.
  // [{"text":"cpu","leaf":1}] yields a node with an empty id, allowChildren and expandable 0 and
  // leaf 1. The flags must be integers; true or false fails the whole answer.
  static cv::Result<std::string> findNodes(std::string& body) {
    BoundedReply reply(body.size());
    Writer& w = reply.w();
    auto st = decodeAnswer(body, [&](dom::element root) {
      return writeBoundedList(reply, root, "the metrics", kMinNodeBytes, [&](dom::element e) {
        std::string text, id;
        int64_t allow_children = 0, expandable = 0, leaf = 0;
        auto m = forEachMember(e, "a metric", [&](std::string_view k, dom::element v) {
          if (cv::EqualFold(k, "text")) return readText(v, "text", text);
          if (cv::EqualFold(k, "id")) return readText(v, "id", id);
          if (cv::EqualFold(k, "allowChildren")) return readInt(v, "allowChildren", allow_children);
          if (cv::EqualFold(k, "expandable")) return readInt(v, "expandable", expandable);
          if (cv::EqualFold(k, "leaf")) return readInt(v, "leaf", leaf);
          return cv::Ok();
        });
        if (!m) return m;
        w.BeginObject().Key("text").String(text).Key("id").String(id);
        w.Key("allowChildren").Int(allow_children).Key("expandable").Int(expandable);
        w.Key("leaf").Int(leaf).EndObject();
        return cv::Ok();
      });
    });
    return reply.Finish(st);
  }

  RouteResult metricsFind(const cv::Context& ctx, const MetricsFindRequest& r) const {
    // Refused before any request is built, so a missing query costs Graphite nothing and is the
    // caller's error, 400, not a 500.
    if (r.query.empty()) return routeError(400, cv::NewError("query is required"));
    Values params;
    if (!r.from.empty()) params["from"] = {r.from};
    if (!r.until.empty()) params["until"] = {r.until};
    // The query travels in the form body while the times go as parameters; without this header the
    // server could not tell that the body is a form.
    const HeaderList headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    return run(ctx, "metrics/find", "POST", EncodeValues({{"query", {r.query}}}), &params, &headers,
               "failed to create metrics find request", "metrics find request failed", findNodes);
  }

  RouteResult metricsExpand(const cv::Context& ctx, const MetricsFindRequest& r) const {
    if (r.query.empty()) return routeError(400, cv::NewError("query is required"));
    // Here the query is a parameter, as the request is a GET without a body.
    Values params{{"query", {r.query}}};
    if (!r.from.empty()) params["from"] = {r.from};
    if (!r.until.empty()) params["until"] = {r.until};
    return run(ctx, "metrics/expand", "GET", std::nullopt, &params, nullptr,
               "failed to create metrics expand request", "metrics expand request failed",
               [](std::string& body) -> cv::Result<std::string> {
                 // Filled with copies, since the parsed document is gone by the time the reply is
                 // built. Missing or null results give an empty array, not null.
                 std::optional<std::vector<std::string>> results;
                 auto st = decodeAnswer(body, [&](dom::element root) {
                   return forEachMember(root, "the expansion",
                                        [&](std::string_view k, dom::element v) {
                                          if (cv::EqualFold(k, "results"))
                                            return readTextList(v, "results", results);
                                          return cv::Ok();
                                        });
                 });
                 if (!st) return cv::Unexpected(st.error());
                 BoundedReply reply(body.size());
                 // Each name of a few bytes grows into a full node of at least 62, so the count is
                 // tested before the first one is written. Returning directly is fine, as the
                 // reply is still empty.
                 if (results)
                   if (auto fits = reply.Expect(results->size(), kMinNodeBytes); !fits)
                     return cv::Unexpected(fits.error());
                 Writer& w = reply.w();
                 w.BeginArray();
                 // The expansion has only names, so the other node members get fixed values: "a.b"
                 // becomes a node with text "a.b", an empty id and three zeros.
                 for (const auto& text : results.value_or(std::vector<std::string>{})) {
                   w.BeginObject().Key("text").String(text).Key("id").String("");
                   w.Key("allowChildren").Int(0).Key("expandable").Int(0).Key("leaf").Int(0);
                   w.EndObject();
                   // The status can be dropped here: Check has set the flag, and Finish turns it
                   // into the error after the array is closed.
                   if (!reply.Check()) break;
                 }
                 w.EndArray();
                 return reply.Finish(cv::Ok());
               });
  }

  // Shared by both autocomplete routes. The list is read in full and then written back, and the
  // bound is tested once, in Finish. A null answer stays null.
  static cv::Result<std::string> textList(std::string& body) {
    std::optional<std::vector<std::string>> list;
    auto st = decodeAnswer(
        body, [&](dom::element root) { return readTextList(root, "the answer", list); });
    if (!st) return cv::Unexpected(st.error());
    BoundedReply reply(body.size());
    writeTextList(reply.w(), list);
    return reply.Finish(cv::Ok());
  }

  // Graphite answers limit=0 with no tags at all; without the parameter its own default applies.
  static void addLimit(Values& params, int64_t limit) {
    // Only zero is held back; a negative limit is passed on as given.
    if (limit != 0) params["limit"] = {std::to_string(limit)};
  }

  RouteResult tags(const cv::Context& ctx, const TagsRequest& r) const {
    // Empty texts are sent as empty parameters here and in tagValues, unlike the event and metric
    // routes, which leave them out.
    Values params{{"from", {r.from}}, {"until", {r.until}}, {"tagPrefix", {r.tag_prefix}}};
    addLimit(params, r.limit);
    return run(ctx, "tags/autoComplete/tags", "GET", std::nullopt, &params, nullptr,
               "failed to create tags autocomplete request", "tags autocomplete request failed",
               textList);
  }

  RouteResult tagValues(const cv::Context& ctx, const TagValuesRequest& r) const {
    Values params{{"tag", {r.tag}},
                  {"from", {r.from}},
                  {"until", {r.until}},
                  {"valuePrefix", {r.value_prefix}}};
    addLimit(params, r.limit);
    // All the expressions go under the one key `expr`, as a list of values.
    if (r.expr && !r.expr->empty()) params["expr"] = *r.expr;
    return run(ctx, "tags/autoComplete/values", "GET", std::nullopt, &params, nullptr,
               "failed to create tag values autocomplete request",
               "tag values autocomplete request failed", textList);
  }

  RouteResult version(const cv::Context& ctx) const {
    return run(ctx, "version", "GET", std::nullopt, nullptr, nullptr,
               "failed to create version request", "version request failed",
               [](std::string& body) -> cv::Result<std::string> {
                 // Accepts the version quoted or bare. `"1.1.10"` parses as a JSON string and
                 // loses its quotes; bare 1.1.10 is not JSON and is kept as it stands; bare 1.1
                 // parses as a number and is kept too. Null and an empty body give "". The result
                 // is quoted again below, so this shape has no failing case.
                 std::string text(cv::TrimSpace(body));
                 internal::ReplaceLoneSurrogateEscapes(text);
                 dom::parser parser;
                 dom::element root;
                 if (parser.parse(text.data(), text.size()).get(root) == simdjson::SUCCESS) {
                   if (root.is_string()) text = std::string(std::string_view(root));
                   if (root.is_null()) text.clear();
                 }
                 std::string out;
                 cv::json::AppendQuoted(out, text, true);
                 return out;
               });
  }

  RouteResult functions(const cv::Context& ctx) const {
    // Does not go through run(), because the answer can also end in a 406, while run() turns each
    // failure into a 500.
    auto req = build(ctx, "functions", "GET", std::nullopt, nullptr, nullptr);
    if (!req) return routeError(500, cv::Wrap("failed to create functions request ", req.error()));
    auto answer = doGraphiteRequest(ctx, ds, std::move(*req), ds.caps().ResourceResponse());
    if (!answer) return routeError(500, cv::Wrap("functions request failed: ", answer.error()));
    // A leading '<' marks a markup page instead of JSON. This is the only test of the content: the
    // body is otherwise passed on without being parsed.
    if (!answer->body.empty() && answer->body[0] == '<')
      return routeError(406, cv::NewError("invalid functions response received from Graphite"));
    // Python's JSON writer spells an infinite default as a bare word that JSON readers refuse.
    static constexpr std::string_view kFrom = "\"default\": Infinity";
    // Valid JSON for a number too large for a double, which JavaScript's JSON.parse reads as
    // Infinity. Quotes within a JSON string are escaped, so the pattern cannot match inside a
    // description text.
    static constexpr std::string_view kTo = "\"default\": 1e9999";
    std::string out;
    // Enough for the whole result, as the replacement is two bytes shorter than what it replaces.
    out.reserve(answer->body.size());
    std::string_view rest = answer->body;
    // `at` is set in the condition and used again by the step, which skips past the match just
    // replaced. For {"default": Infinity} it is 1: "{" and the replacement are appended, and "}"
    // remains for the append after the loop.
    for (size_t at; (at = rest.find(kFrom)) != std::string_view::npos;
         rest.remove_prefix(at + kFrom.size())) {
      out.append(rest.substr(0, at));
      out.append(kTo);
    }
    out.append(rest);
    return RouteResult{std::move(out), answer->status, std::nullopt};
  }
};

// The generic handler of one route: bounds and decodes the body, runs the route, writes the reply.
template <class Record>
std::shared_ptr<cv::backend::httpadapter::HttpHandler> handleResourceReq(
    const DataSource& ds, std::function<RouteResult(const cv::Context&, const Record&)> route) {
  // The data source is captured by reference and the route by value, so the handler must not
  // outlive the data source.
  return std::make_shared<cv::backend::httpadapter::HttpHandlerFunc>(
      [&ds, route](ResponseWriter& w, const Request& r) {
        ds.logger().Debug("Received resource call", "url", r.target, "method", r.method);
        // A request without a body runs the route on this default record. A body that is present
        // but empty is parsed, and fails with 400.
        Record record{};
        if (r.body) {
          // Checked before parsing, so an oversized body costs no parsing work. A body of exactly
          // the cap is accepted.
          const int64_t cap = ds.caps().ResourceRequest();
          if (static_cast<int64_t>(r.body->size()) > cap) {
            ds.logger().Warn("Graphite resource request body exceeded the configured cap",
                             "max_bytes", cap);
            return writeErrorResponse(w, 413, fmt::format("request body exceeded {} bytes", cap));
          }
          dom::parser parser;
          auto root = parseJson(parser, *r.body);
          // A parse error is turned into a Result of the record's type so that bad JSON and a
          // wrong member type share the 400 reply below. Decode runs while the parser is alive and
          // the records keep copies only.
          auto decoded =
              root ? Record::Decode(*root) : cv::Result<Record>(cv::Unexpected(root.error()));
          if (!decoded) {
            ds.logger().Error("Failed to unmarshal request body to JSON", "error", decoded.error());
            return writeErrorResponse(
                w, 400,
                fmt::format("failed to parse request body: unexpected error {}",
                            decoded.error().Text()));
          }
          record = std::move(*decoded);
        }
        RouteResult result = route(r.ctx, record);
        if (result.error)
          return writeErrorResponse(
              w, result.status,
              fmt::format("failed to handle resource request: {}", result.error->Text()));
        w.WriteHeader(result.status);
        w.Write(result.body);
      });
}

// Lexical cleaning of a request path as the route table sees it: a leading slash, and a trailing
// one kept.
std::string cleanRequestPath(std::string_view p) {
  // An empty path counts as the root, and a relative one gets its slash first, so "events" becomes
  // "/events".
  if (p.empty()) return "/";
  std::string path = p[0] == '/' ? std::string(p) : "/" + std::string(p);
  std::string clean = CleanPath(path);
  // Puts back the trailing slash that cleaning drops. The root is left out, since it would
  // otherwise turn into "//".
  if (path.size() > 1 && path.back() == '/' && clean != "/") clean += '/';
  return clean;
}

// Finds the handler by exact path. The table is filled in the constructor and only read
// afterwards, so serving a request changes nothing in it.
class ResourceMux final : public cv::backend::httpadapter::HttpHandler {
 public:
  explicit ResourceMux(const DataSource& ds) {
    // A local is enough: each lambda below takes its own copy, and the copies refer to the data
    // source, not to this object.
    Routes routes{ds};
    add("/events", handleResourceReq<EventsRequest>(
                       ds, [routes](auto& ctx, auto& r) { return routes.events(ctx, r); }));
    add("/metrics/find", handleResourceReq<MetricsFindRequest>(ds, [routes](auto& ctx, auto& r) {
          return routes.metricsFind(ctx, r);
        }));
    add("/metrics/expand", handleResourceReq<MetricsFindRequest>(ds, [routes](auto& ctx, auto& r) {
          return routes.metricsExpand(ctx, r);
        }));
    add("/functions", handleResourceReq<AnyJson>(
                          ds, [routes](auto& ctx, auto&) { return routes.functions(ctx); }));
    add("/tags/autoComplete/tags", handleResourceReq<TagsRequest>(ds, [routes](auto& ctx, auto& r) {
          return routes.tags(ctx, r);
        }));
    add("/tags/autoComplete/values",
        handleResourceReq<TagValuesRequest>(
            ds, [routes](auto& ctx, auto& r) { return routes.tagValues(ctx, r); }));
    add("/version",
        handleResourceReq<AnyJson>(ds, [routes](auto& ctx, auto&) { return routes.version(ctx); }));
  }

  void ServeHTTP(ResponseWriter& w, const Request& r) override {
    const std::string clean = cleanRequestPath(r.path);
    // Comes before the lookup, so an unclean path is redirected even if no route has the cleaned
    // one. "/metrics//find" with the query "x=1" is sent to "/metrics/find?x=1". "/events/" counts
    // as clean, so it is not redirected and ends in the 404 below.
    if (clean != r.path) {
      std::string location = clean;
      if (!r.raw_query.empty()) location += "?" + r.raw_query;
      w.Header().Set("Location", location);
      // GET and HEAD get the same headers, but only GET gets the short page; other methods get
      // just the status and Location.
      if (r.method == "GET" || r.method == "HEAD") {
        w.Header().Set("Content-Type", "text/html; charset=utf-8");
        w.WriteHeader(301);
        if (r.method == "GET")
          w.Write(fmt::format("<a href=\"{}\">Moved Permanently</a>.\n\n", location));
      } else {
        w.WriteHeader(301);
      }
      return;
    }
    // The path alone decides; the request's method plays no part in the choice.
    auto it = routes_.find(r.path);
    if (it == routes_.end()) {
      w.Header().Set("Content-Type", "text/plain; charset=utf-8");
      w.Header().Set("X-Content-Type-Options", "nosniff");
      w.WriteHeader(404);
      w.Write("404 page not found\n");
      return;
    }
    it->second->ServeHTTP(w, r);
  }

 private:
  // emplace keeps the first handler if a path is added twice.
  void add(std::string path, std::shared_ptr<cv::backend::httpadapter::HttpHandler> h) {
    routes_.emplace(std::move(path), std::move(h));
  }
  std::map<std::string, std::shared_ptr<cv::backend::httpadapter::HttpHandler>, std::less<>>
      routes_;
};

}  // namespace

// The handler keeps a reference to `ds`, so the caller must keep the data source alive for as long
// as the handler is used.
std::shared_ptr<cv::backend::httpadapter::HttpHandler> NewResourceMux(const DataSource& ds) {
  return std::make_shared<ResourceMux>(ds);
}

}  // namespace graphite
