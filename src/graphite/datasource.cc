/*
 * Turns queries into Graphite render requests and the answers into data frames. RunQuery prepares
 * all requests first, then sends them one after another and stops at the first failure. Each goes
 * through fetchRender to ReadRenderAnswer, which reads the body and may parse it while it arrives,
 * and then to FramesFromAnswer, which checks the status and takes or makes the parse. The refId
 * travels in the context under RenderRefIdKey; without it the reader does not parse early.
 * ToDataFrames joins the same path with a response already at hand.
 */
#include "graphite/datasource.h"

#include <map>
#include <optional>
#include <simdjson.h>
#include <vector>

#include <fmt/format.h>

#include "backend/error_source.h"
#include "core/strings.h"
#include "errsource/errsource.h"
#include "graphite/graphite_error.h"
#include "graphite/http_status_error.h"
#include "graphite/query.h"
#include "graphite/render_parse.h"
#include "httpclient/client.h"
#include "httpclient/middleware.h"
#include "httpclient/read_ahead.h"
#include "httpclient/settings.h"
#include "tracing/tracing.h"

namespace graphite {
namespace {

constexpr size_t kLoggedBodyMaxBytes = 4096;

std::string joined(const std::vector<std::string>& values) {
  std::string out;
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) out += ',';
    out += values[i];
  }
  return out;
}

// A missing key and a key without values both give an empty string.
std::string first(const Values& form, const std::string& key) {
  auto it = form.find(key);
  return it == form.end() || it->second.empty() ? std::string() : it->second[0];
}

void setRequestAttributes(cv::tracing::Span& span, const Values& form, int64_t id) {
  auto it = form.find("target");
  span.SetAttributes(
      {{"target", joined(it == form.end() ? std::vector<std::string>{} : it->second)},
       {"from", first(form, "from")},
       {"until", first(form, "until")},
       {"datasource_id", id}});
}

}  // namespace

// Cuts at a character boundary so that the log stays valid UTF-8. If a 5000-byte body has a
// two-byte character at offsets 4095 and 4096, the byte at 4096 is a continuation byte, so the cut
// moves back to 4095 and the text ends in "[cut, 5000 bytes in all]".
std::string BodyForLog(std::string_view body) {
  if (body.size() <= kLoggedBodyMaxBytes) return std::string(body);
  // The body is longer than the limit here, so reading body[cut] stays in bounds.
  size_t cut = kLoggedBodyMaxBytes;
  while (cut > 0 && (static_cast<unsigned char>(body[cut]) & 0xC0) == 0x80) --cut;  // whole runes
  return fmt::format("{}... [cut, {} bytes in all]", body.substr(0, cut), body.size());
}

DataSource::DataSource(DatasourceInfo info, cv::log::Logger logger, Caps caps)
    : info_(std::move(info)), logger_(std::move(logger)), caps_(caps) {
  // Done in the body of the constructor, when the initializer list has already set info_, logger_
  // and caps_ on the object the mux is given.
  resource_handler_ = cv::backend::httpadapter::New(NewResourceMux(*this));
}

// The order of steps counts: the middleware setup must be complete before the client is built from
// the options, and the renders are moved into the info last, after their last use here.
cv::Result<cv::instances::InstancePtr> NewDatasource(
    const cv::Context& ctx, cv::backend::DataSourceInstanceSettings settings) {
  cv::httpclient::DataSourceSettingsInput input;
  input.UID = settings.UID;
  input.Name = settings.Name;
  input.Type = settings.Type;
  input.URL = settings.URL;
  input.User = settings.User;
  input.BasicAuthEnabled = settings.BasicAuthEnabled;
  input.BasicAuthUser = settings.BasicAuthUser;
  input.JSONData = settings.JSONData;
  input.DecryptedSecureJSONData = settings.DecryptedSecureJSONData;
  auto options = cv::httpclient::HTTPClientOptions(ctx, input);
  if (!options) return cv::Unexpected(options.error());
  options->ForwardHTTPHeaders = true;
  options->ConfigureMiddleware = cv::httpclient::ConfigureBasicAuthAfterContextualMiddleware;
  cv::log::Logger logger = cv::log::NewAttributedLogger({{"logger", "graphite"}});
  const Caps caps = LoadCaps();
  // The reader captures the cap and the logger by value because it is kept beyond this function.
  // The result may be null, in which case fetchRender sends each request directly.
  auto renders = NewInflightRendersFromEnv(
      [cap = caps.RenderResponse(), logger](const cv::Context& c, cv::httpclient::Response& resp) {
        return ReadRenderAnswer(c, resp, cap, logger);
      },
      logger);
  // Wraps the basic auth setup assigned above; assigning that one afterwards would discard the
  // observer.
  if (renders)
    options->ConfigureMiddleware = renders->ObserveMiddlewares(options->ConfigureMiddleware);
  auto client = cv::httpclient::NewProvider().New(*options);
  if (!client) return cv::Unexpected(client.error());
  DatasourceInfo info{std::move(*client), settings.URL, settings.ID, std::move(renders)};
  return std::make_shared<DataSource>(std::move(info), std::move(logger), caps);
}

cv::Status DataSource::CallResource(const cv::Context& ctx,
                                    const cv::backend::CallResourceRequest& req,
                                    cv::backend::CallResourceResponseSender& sender) {
  return resource_handler_->CallResource(ctx, req, sender);
}

cv::Result<cv::backend::QueryDataResponse> DataSource::QueryData(
    const cv::Context& ctx, const cv::backend::QueryDataRequest& req) {
  // Fails the call as a whole, unlike a failing query, which is reported inside the response.
  if (req.Queries.empty()) return cv::Unexpected(cv::NewError("query contains no queries"));
  return RunQuery(ctx, req);
}

// A failed query does not make the result an error: it is filed under its refId and the response
// is returned at once. Frames are filed only after the loop, so if A succeeds and B fails, the
// response holds B's error and nothing for A.
cv::Result<cv::backend::QueryDataResponse> DataSource::RunQuery(
    const cv::Context& ctx, const cv::backend::QueryDataRequest& req) {
  cv::backend::QueryDataResponse resp;
  auto& responses = resp.responses.emplace();
  struct Prepared {
    cv::httpclient::Request req;
    Values form;
  };
  // The map is sorted by refId, so the sending order is kept separately. For queries B, A, B the
  // second B replaces the first but keeps its place: B is sent, then A.
  std::map<std::string, Prepared> prepared;
  std::vector<std::string> order;  // refIds in first-seen order
  std::vector<std::string> target_less;
  for (const auto& query : req.Queries) {
    GraphiteRequest built = CreateGraphiteRequest(ctx, query, info_, logger_);
    // Nothing has been sent yet at this point, so one bad query costs no request.
    if (built.error) {
      responses[query.RefID] = cv::backend::ErrorResponseWithErrorSource(*built.error);
      return resp;
    }
    if (built.target_less) {
      target_less.push_back(fmt::format("Query: {} has no target", built.target_less->ToJSON()));
      continue;
    }
    // Must come before the assignment below, which inserts the key; afterwards the test would
    // never be true and no request would be sent.
    if (!prepared.contains(query.RefID)) order.push_back(query.RefID);
    prepared[query.RefID] = Prepared{std::move(*built.req), std::move(built.form)};
  }
  // Queries without a target are skipped with a warning as long as another one can run. If none
  // can, the failure is filed under "A", whatever the refIds were.
  if (!target_less.empty()) {
    std::string descriptions;
    for (size_t i = 0; i < target_less.size(); ++i)
      descriptions += (i ? "\n" : "") + target_less[i];
    logger_.Warn("Found query models without targets", "models without targets", descriptions);
    if (prepared.empty()) {
      responses["A"] = cv::backend::ErrDataResponseWithSource(
          400, cv::errsource::Source::Downstream(), "no query target found");
      return resp;
    }
  }

  cv::data::Frames frames;
  for (const std::string& ref_id : order) {
    Prepared& p = prepared[ref_id];
    // The span is ended by hand, so every way out of this loop body needs its own End() call.
    auto [span_ctx, span] = cv::tracing::DefaultTracer()->Start(ctx, "graphite query");
    setRequestAttributes(*span, p.form, info_.Id);
    span->SetAttributes({{"refId", ref_id}, {"org_id", req.PluginContext.OrgID}});
    // The request keeps the call's context: the span is not the parent of the outgoing request.
    auto answer = fetchRender(ctx.WithValue<RenderRefIdKey>(ref_id), std::move(p.req));
    if (!answer) {
      cv::tracing::Error(*span, answer.error());
      span->End();
      responses[ref_id] =
          cv::backend::ErrorResponseWithErrorSource(cv::errsource::DownstreamError(answer.error()));
      return resp;
    }
    span->SetAttribute("graphite.response.code", int64_t{(*answer)->status_code});
    auto converted = FramesFromAnswer(ctx, **answer, ref_id);
    if (!converted) {
      cv::tracing::Error(*span, converted.error());
      span->End();
      responses[ref_id] = DataResponseFromError(converted.error());
      return resp;
    }
    for (auto& f : *converted) frames.push_back(std::move(f));
    span->End();
  }
  // Entries are created by the frames themselves: a query whose answer gave no frames has no entry
  // in the response.
  for (auto& frame : frames) {
    auto& entry = responses[frame->ref_id];
    if (!entry.frames) entry.frames.emplace();
    entry.frames->push_back(std::move(frame));
  }
  return resp;
}

// Keeps the status and source of an HttpStatusError found anywhere in the chain. The message is
// that error's own text, so anything added by errors wrapped around it is dropped.
cv::backend::DataResponse DataResponseFromError(const cv::Error& err) {
  if (const auto* status_err = cv::As<HttpStatusError>(err)) {
    cv::backend::DataResponse r;
    r.error = cv::NewError(status_err->Describe());
    r.status = status_err->status;
    r.error_source = status_err->source.String();
    return r;
  }
  return cv::backend::ErrorResponseWithErrorSource(err);
}

// Both ways read the answer with ReadRenderAnswer under the same cap; the shared one uses the
// callback set up in NewDatasource.
cv::Result<RenderAnswerPtr> DataSource::fetchRender(const cv::Context& ctx,
                                                    cv::httpclient::Request req) const {
  if (info_.Renders) return info_.Renders->Fetch(ctx, info_.HTTPClient, std::move(req));
  return SendRender(ctx, *info_.HTTPClient, std::move(req),
                    [this](const cv::Context& c, cv::httpclient::Response& r) {
                      return ReadRenderAnswer(c, r, caps_.RenderResponse(), logger_);
                    });
}

// A failed read is stored in the answer's body instead of being returned, so the status stays
// available beside it. The response body is closed on every way out.
RenderAnswer ReadRenderAnswer(const cv::Context& ctx, cv::httpclient::Response& resp, int64_t cap,
                              const cv::log::Logger& logger) {
  struct CloseOnReturn {
    cv::httpclient::BodyReader* body;
    ~CloseOnReturn() {
      if (body) body->Close();
    }
  } closer{resp.body.get()};

  RenderAnswer answer{resp.status_code, resp.status, std::string(), nullptr};
  // Refers to the string inside answer.body, so it is dead once an error is assigned there; the
  // failure branches below return right after doing so.
  std::string& body = *answer.body;
  // An error page is not parsed as series.
  const std::string* ref_id = ctx.Value<RenderRefIdKey>();
  // Stays empty for a call without a refId or a status outside 200 to 299; the body is then read
  // in full but not parsed here.
  std::optional<RenderBodyStream> stream;
  if (ref_id != nullptr && resp.status_code >= 200 && resp.status_code <= 299)
    stream.emplace(*ref_id);
  if (resp.body) {
    // The cast cannot wrap, because both callers take the cap from RenderResponse(), which is
    // always positive.
    const auto max_bytes = static_cast<size_t>(cap);
    cv::httpclient::ReadObserver parse_early;
    if (stream)
      parse_early = [&stream](const std::string& so_far) {
        stream->Feed(so_far);
      };
    // Past its first MiB, a body that is parsed as it arrives is received on a thread of its
    // own: on a fast link the parse would otherwise wait for each read and each read for the
    // parse.
    constexpr size_t kReadAheadAfter = size_t{1} << 20;
    auto read = stream ? cv::httpclient::ReadAllAhead(
                             ctx, *resp.body, body, max_bytes, resp.content_length,
                             simdjson::SIMDJSON_PADDING, parse_early, kReadAheadAfter)
                       : cv::httpclient::ReadAll(ctx, *resp.body, body, max_bytes,
                                                 resp.content_length, simdjson::SIMDJSON_PADDING);
    if (!read) {
      // The size error is replaced by a message that names the cap, with the default "exceeded
      // 209715200 bytes"; other read errors keep their own text. Both count as downstream.
      if (cv::As<cv::httpclient::BodyTooLargeError>(read.error()) != nullptr) {
        logger.Error("Graphite /render response exceeded the configured cap", "max_bytes", cap);
        answer.body = cv::Unexpected(cv::errsource::DownstreamError(
            cv::NewError(fmt::format("response from Graphite /render exceeded {} bytes", cap))));
      } else {
        answer.body = cv::Unexpected(cv::errsource::DownstreamError(read.error()));
      }
      return answer;
    }
  }
  // simdjson may read up to SIMDJSON_PADDING bytes past the end of its input, so the room must
  // exist before the body is parsed. The readers were asked for it, but a response without a body
  // never went through them.
  if (body.capacity() - body.size() < simdjson::SIMDJSON_PADDING)
    body.reserve(body.size() + simdjson::SIMDJSON_PADDING);
  if (stream) answer.early = std::make_shared<EarlyParse>(*ref_id, stream->Finish(body));
  return answer;
}

cv::Result<cv::data::Frames> DataSource::ToDataFrames(const cv::Context& ctx,
                                                      cv::httpclient::Response& resp,
                                                      std::string_view ref_id) const {
  // The refId is added here so that ReadRenderAnswer parses while it reads, as it does for
  // RunQuery.
  const cv::Context parse_ctx = ctx.WithValue<RenderRefIdKey>(std::string(ref_id));
  return FramesFromAnswer(ctx, ReadRenderAnswer(parse_ctx, resp, caps_.RenderResponse(), logger_),
                          ref_id);
}

// The checks go from the outside in: a failed read, a bad status, text that does not decode, then
// a bad data point. Only an answer that passes all four yields frames.
cv::Result<cv::data::Frames> DataSource::FramesFromAnswer(const cv::Context& ctx,
                                                          const RenderAnswer& answer,
                                                          std::string_view ref_id) const {
  if (!answer.body) return cv::Unexpected(answer.body.error());
  const std::string& body = *answer.body;
  // The same range as in ReadRenderAnswer, so an answer refused here has no early parse that would
  // go to waste.
  if (answer.status_code < 200 || answer.status_code > 299) {
    const std::string message = ParseGraphiteError(ctx, answer.status_code, body);
    logger_.Info("Request failed", "status", answer.status, "error", BodyForLog(message), "body",
                 BodyForLog(body));
    return cv::Unexpected(NewHttpStatusError(
        answer.status_code, cv::NewError(fmt::format("request failed with error: {}", message))));
  }

  // An early result spares a second parse; if there is none, or Take() gives none, the whole body
  // is parsed now.
  std::optional<RenderParse> early = answer.early ? answer.early->Take(ref_id) : std::nullopt;
  RenderParse parsed = early ? *std::move(early) : ParseRenderBody(body, ref_id);
  if (parsed.tried_legacy)
    logger_.Warn("Failed to unamrshal to newer graphite response, attempting legacy");
  if (parsed.decode_error) {
    logger_.Info("Failed to unmarshal legacy graphite response", "error", *parsed.decode_error,
                 "status", answer.status, "body", BodyForLog(body));
    // An answer with a good status that cannot be decoded is put down to the plugin, whereas a
    // failed read was marked downstream.
    return cv::Unexpected(cv::errsource::PluginError(*parsed.decode_error));
  }
  if (parsed.point_error) return cv::Unexpected(*parsed.point_error);
  for (const auto& frame : parsed.frames) {
    // Relies on each parsed frame having at least two fields, with a config on the second.
    logger_.Debug("Graphite response", "target", frame->fields[1].config->display_name_from_ds,
                  "datapoints", static_cast<int64_t>(frame->Rows()));
  }
  // A member of a local variable is not moved implicitly on return, so without std::move this
  // would ask for a copy of the frames.
  return std::move(parsed.frames);
}

}  // namespace graphite
