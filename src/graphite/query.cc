/*
 * Turns the JSON model of a data query into a form-encoded POST to Graphite's render path.
 * CreateGraphiteRequest fills the form, gets the target from ProcessQuery, which decodes the model
 * and rewrites its interval literals, and hands the encoded form to CreateRequest, which builds
 * the URL and headers. A decode failure or a missing target ends this path early, with the outcome
 * recorded in the returned GraphiteRequest. Nothing is sent here and no state is kept between
 * calls.
 */
#include "graphite/query.h"

#include <chrono>
#include <simdjson.h>

#include <fmt/format.h>

#include "core/json_writer.h"
#include "core/strings.h"
#include "errsource/errsource.h"
#include "graphite/json_internal.h"

namespace graphite {
namespace {

namespace dom = simdjson::dom;

const char* typeName(dom::element_type t) {
  return internal::JsonTypeName(t);
}

cv::Error typeError(dom::element_type got, std::string_view key, std::string_view want) {
  return cv::NewError(fmt::format("cannot decode a {} into the {} member of type {}", typeName(got),
                                  cv::Quote(key), want));
}

// Interval literals are single-quoted digits followed by one unit letter.
std::string rewriteUnit(std::string_view s, char unit, std::string_view spelled) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] == '\'') {
      size_t j = i + 1;
      while (j < s.size() && s[j] >= '0' && s[j] <= '9') ++j;
      // Needs at least one digit, then the unit, then the closing quote at once. With unit m, '5m'
      // matches and becomes '5min', while 'm', '5min' and '1h30m' do not. On a mismatch just the
      // quote is copied and the scan goes on from the next character, so the text passes through
      // unchanged.
      if (j > i + 1 && j + 1 < s.size() && s[j] == unit && s[j + 1] == '\'') {
        out.append(s.substr(i, j - i));
        out += spelled;
        out += '\'';
        i = j + 2;
        continue;
      }
    }
    out += s[i++];
  }
  return out;
}

// Accepts the characters HTTP allows in a token. A space or line break in the method would
// otherwise end up in the request line.
bool validMethod(std::string_view m) {
  if (m.empty()) return false;
  for (unsigned char c : m) {
    const bool token =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!token) return false;
  }
  return true;
}

}  // namespace

std::string GraphiteQuery::ToJSON() const {
  std::string out;
  cv::json::Writer w(out);
  w.BeginObject();
  w.Key("queryType").String(QueryType);
  // Tests whether the optional is set, not its value: an explicit false is still written, and an
  // unset one is left out.
  if (TextEditor) w.Key("textEditor").Bool(*TextEditor);
  if (!Target.empty()) w.Key("target").String(Target);
  if (!TargetFull.empty()) w.Key("targetFull").String(TargetFull);
  if (FromAnnotations) w.Key("fromAnnotations").Bool(*FromAnnotations);
  if (IsQuillbank) w.Key("isQuillbank").Bool(true);
  w.EndObject();
  return out;
}

cv::Result<GraphiteQuery> DecodeGraphiteQuery(std::string_view json) {
  dom::parser parser;
  dom::element root;
  // The view promises no spare bytes after its end; parse copies the text into a padded buffer
  // when it needs to. The elements refer to memory of the parser, which therefore has to outlive
  // the loop below.
  if (auto err = parser.parse(json.data(), json.size()).get(root))
    return cv::Unexpected(
        cv::NewError(fmt::format("invalid JSON: {}", simdjson::error_message(err))));
  GraphiteQuery q;
  // A JSON null decodes to the default model, which ProcessQuery then reports as having no target.
  if (root.type() == dom::element_type::NULL_VALUE) return q;
  if (root.type() != dom::element_type::OBJECT)
    return cv::Unexpected(cv::NewError(
        fmt::format("cannot decode a {} into the query model", typeName(root.type()))));
  // Members are applied in document order, so of two keys that differ only in case, or are
  // repeated, the later value wins. A null is no such value for a string: "target":"a" followed by
  // "Target":null keeps "a".
  for (const dom::key_value_pair& member : dom::object(root)) {
    const std::string_view key = member.key;  // named, not bound: lambdas below capture them
    const dom::element value = member.value;
    const auto t = value.type();
    const bool null = t == dom::element_type::NULL_VALUE;
    auto text = [&](std::string& out) -> cv::Status {
      if (null) return cv::Ok();
      if (t != dom::element_type::STRING) return cv::Unexpected(typeError(t, key, "string"));
      // Copies the text, since the view points into the parser's memory and the model is returned
      // after the parser is gone.
      out = std::string(std::string_view(value));
      return cv::Ok();
    };
    auto optional_bool = [&](std::optional<bool>& out) -> cv::Status {
      if (null) {
        // Unlike a string, an optional flag is cleared by null, even if an earlier duplicate had
        // set it.
        out.reset();
        return cv::Ok();
      }
      if (t != dom::element_type::BOOL) return cv::Unexpected(typeError(t, key, "bool"));
      out = bool(value);
      return cv::Ok();
    };
    cv::Status st;
    if (cv::EqualFold(key, "queryType")) {
      st = text(q.QueryType);
    } else if (cv::EqualFold(key, "textEditor")) {
      st = optional_bool(q.TextEditor);
    } else if (cv::EqualFold(key, "target")) {
      st = text(q.Target);
    } else if (cv::EqualFold(key, "targetFull")) {
      st = text(q.TargetFull);
    } else if (cv::EqualFold(key, "fromAnnotations")) {
      st = optional_bool(q.FromAnnotations);
    } else if (cv::EqualFold(key, "isQuillbank")) {
      // Decoded through a temporary because the field is a plain bool: null leaves the current
      // value alone instead of clearing it.
      std::optional<bool> b = q.IsQuillbank;
      st = optional_bool(b);
      if (!null) q.IsQuillbank = b.value_or(false);
    }
    if (!st) return cv::Unexpected(st.error());
  }
  return q;
}

cv::Result<ProcessedQuery> ProcessQuery(const cv::backend::DataQuery& query,
                                        const cv::log::Logger& logger) {
  auto model = DecodeGraphiteQuery(query.JSON);
  if (!model)
    return cv::Unexpected(cv::errsource::PluginError(
        cv::Wrap("failed to decode the Graphite query: ", model.error())));
  logger.Debug("Graphite", "query", cv::log::RawJson{model->ToJSON()});
  // TargetFull takes precedence, and Target is used when it is empty or just whitespace. The view
  // refers to the model's string, so the model must not be moved or changed until
  // FixIntervalFormat has made its copy.
  std::string_view target = cv::TrimSpace(model->TargetFull);
  if (target.empty()) target = cv::TrimSpace(model->Target);
  ProcessedQuery out;
  out.is_quillbank = model->IsQuillbank;
  if (!target.empty()) {
    out.target = FixIntervalFormat(target);
    return out;
  }
  logger.Debug("Graphite", "empty query target", cv::log::RawJson{model->ToJSON()});
  // The model may be moved from now, as the target is known to be empty and the log line above has
  // already read it.
  out.target_less = std::move(*model);
  return out;
}

std::string FixIntervalFormat(std::string_view target) {
  // The passes do not disturb each other: '5m' becomes '5min', which has no M for the second pass,
  // and '1M' is left by the first, which is case-sensitive.
  return rewriteUnit(rewriteUnit(target, 'm', "min"), 'M', "mon");
}

std::pair<std::string, std::string> EpochToGraphiteTime(const cv::backend::TimeRange& range) {
  return {std::to_string(range.From.UnixSeconds()), std::to_string(range.To.UnixSeconds())};
}

GraphiteRequest CreateGraphiteRequest(const cv::Context& ctx, const cv::backend::DataQuery& query,
                                      const DatasourceInfo& info, const cv::log::Logger& logger) {
  GraphiteRequest out;
  auto [from, until] = EpochToGraphiteTime(query.TimeRange);
  out.form["from"] = {from};
  out.form["until"] = {until};
  out.form["format"] = {"json"};
  out.form["maxDataPoints"] = {std::to_string(query.MaxDataPoints)};
  // The form is filled before the query is decoded, so that the early returns below still hand it
  // out, with a target key that has no values.
  out.form["target"] = {};
  auto processed = ProcessQuery(query, logger);
  if (!processed) {
    out.error = processed.error();
    return out;
  }
  if (processed->target_less) {
    logger.Debug("Graphite", "empty query target",
                 cv::log::RawJson{processed->target_less->ToJSON()});
    out.target_less = std::move(processed->target_less);
    return out;
  }
  out.target = processed->target;
  out.form["target"] = {processed->target};
  {
    std::string params;
    cv::json::Writer w(params);
    w.BeginObject();
    for (const auto& [k, vs] : out.form) {
      w.Key(k).BeginArray();
      for (const auto& v : vs) w.String(v);
      w.EndArray();
    }
    w.EndObject();
    logger.Debug("Graphite request", "params", cv::log::RawJson{params});
  }
  Values url_params;
  // This flag travels in the URL's query string, not in the form body. The map is passed on even
  // when empty, so the configured query string is re-encoded for both kinds of query.
  if (processed->is_quillbank) url_params["meta"] = {"true"};
  const HeaderList headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  auto req = CreateRequest(ctx, info, logger, "render", "POST", EncodeValues(out.form), &url_params,
                           &headers);
  if (!req) {
    out.error = req.error();
    return out;
  }
  out.req = std::move(*req);
  return out;
}

cv::Result<cv::httpclient::Request> CreateRequest(const cv::Context& /*ctx*/,
                                                  const DatasourceInfo& info,
                                                  const cv::log::Logger& logger,
                                                  std::string_view path, std::string_view method,
                                                  std::optional<std::string> body,
                                                  const Values* params, const HeaderList* headers) {
  auto url = ParseURL(info.URL);
  if (!url) return cv::Unexpected(cv::errsource::DownstreamError(url.error()));
  if (!path.empty()) url->path = JoinPath(url->path, path);
  if (params != nullptr) {
    Values merged = ParseQuery(url->raw_query);
    // Values are appended to those configured under the same key, not put in their place: a
    // configured meta=false together with meta=true here yields both, the configured one first.
    for (const auto& [k, vs] : *params)
      for (const auto& v : vs) merged[k].push_back(v);
    url->raw_query = EncodeValues(merged);
    url->force_query = false;
  }
  cv::httpclient::Request req;
  req.method = method.empty() ? "GET" : std::string(method);
  // Checked after the GET default, so an empty method never fails here. A bad method counts as a
  // plugin error, whereas an unparsable data source URL above counts as downstream.
  if (!validMethod(req.method)) {
    const cv::Error err = cv::NewError(fmt::format("invalid method {}", cv::Quote(req.method)));
    logger.Info("Failed to create request", "error", err);
    return cv::Unexpected(cv::errsource::PluginError(cv::Wrap("failed to create request: ", err)));
  }
  req.url = url->String();
  if (body) req.body = std::move(*body);
  if (headers != nullptr)
    for (const auto& [k, v] : *headers) req.header.Add(cv::CanonicalHeaderKey(k), v);
  return req;
}

}  // namespace graphite
