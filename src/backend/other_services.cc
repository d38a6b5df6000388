#include <simdjson.h>

#include "backend/convert.h"
#include "backend/grpc_edge.h"
#include "backend/grpc_status.h"
#include "backend/services.h"
#include "backend/stream_sender.h"
#include "rpc/recovery.h"

namespace cv::backend {

namespace {

grpc::Status notImplemented() {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "not implemented");
}

// Runs `call` (returning Result<Record>) and converts its answer into `*response`; errors end the
// call as they are.
template <class Response, class Call>
grpc::Status unary(Response* response, const Call& call) {
  auto result = call();
  // On an error `*response` stays untouched and the status alone carries the failure.
  if (!result) return ToGrpcStatus(result.error());
  *response = ToProto(*result);
  return grpc::Status::OK;
}

}  // namespace

// ---- resource ----

grpc::Status ResourceService::CallResource(
    grpc::ServerContext* context, const pluginv2::CallResourceRequest* request,
    grpc::ServerWriter<pluginv2::CallResourceResponse>* writer) {
  return rpc::RunRecovered([&]() -> grpc::Status {
    if (!handler_) {
      pluginv2::CallResourceResponse msg;
      msg.set_code(501);
      writer->Write(msg);
      return grpc::Status::OK;
    }
    CallResourceRequest req = FromProto(*request);
    CallResourceResponseSenderFunc sender(
        [writer, first = true](const CallResourceResponse& r) mutable -> Status {
          Result<pluginv2::CallResourceResponse> msg = ResourceMessageToProto(r, first);
          first = false;
          if (!msg) return Unexpected(msg.error());
          if (!writer->Write(*msg)) return Unexpected(NewError("resource response stream closed"));
          return Ok();
        });
    Status st = handler_->CallResource(ContextFromServerContext(context), req, sender);
    if (!st) return ToGrpcStatus(st.error());
    return grpc::Status::OK;
  });
}

// ---- diagnostics ----

grpc::Status DiagnosticsService::CheckHealth(grpc::ServerContext* context,
                                             const pluginv2::CheckHealthRequest* request,
                                             pluginv2::CheckHealthResponse* response) {
  return rpc::RunRecovered([&]() -> grpc::Status {
    if (!check_health_) {
      response->set_status(pluginv2::CheckHealthResponse::OK);
      return grpc::Status::OK;
    }
    CheckHealthRequest req = FromProto(*request);
    return unary(response, [&] {
      return check_health_->CheckHealth(ContextFromServerContext(context), req);
    });
  });
}

// The context and the request are not read: the metrics text comes from `gatherer_`, not from a
// handler.
grpc::Status DiagnosticsService::CollectMetrics(grpc::ServerContext*,
                                                const pluginv2::CollectMetricsRequest*,
                                                pluginv2::CollectMetricsResponse* response) {
  return rpc::RunRecovered([&]() -> grpc::Status {
    Result<std::string> text = gatherer_.WriteText();
    if (!text) return ToGrpcStatus(text.error());
    response->mutable_metrics()->set_prometheus(*std::move(text));
    return grpc::Status::OK;
  });
}

// ---- stream ----

grpc::Status StreamService::SubscribeStream(grpc::ServerContext* context,
                                            const pluginv2::SubscribeStreamRequest* request,
                                            pluginv2::SubscribeStreamResponse* response) {
  return rpc::RunRecovered([&]() -> grpc::Status {
    if (!handler_) return notImplemented();
    SubscribeStreamRequest req = FromProto(*request);
    return unary(response,
                 [&] { return handler_->SubscribeStream(ContextFromServerContext(context), req); });
  });
}

grpc::Status StreamService::PublishStream(grpc::ServerContext* context,
                                          const pluginv2::PublishStreamRequest* request,
                                          pluginv2::PublishStreamResponse* response) {
  return rpc::RunRecovered([&]() -> grpc::Status {
    if (!handler_) return notImplemented();
    PublishStreamRequest req = FromProto(*request);
    return unary(response,
                 [&] { return handler_->PublishStream(ContextFromServerContext(context), req); });
  });
}

namespace {
// Lets a StreamSender write to the gRPC stream. The writer is borrowed and lives only as long as
// the RunStream call, so no packet may be sent after that call returns.
class WriterPacketSender final : public StreamPacketSender {
 public:
  explicit WriterPacketSender(grpc::ServerWriter<pluginv2::StreamPacket>* writer)
      : writer_(writer) {}
  Status Send(const StreamPacket& packet) override {
    // A failed Write becomes an error, which is how a handler in its send loop learns that the
    // stream has ended.
    if (!writer_->Write(ToProto(packet))) return Unexpected(NewError("stream closed"));
    return Ok();
  }

 private:
  grpc::ServerWriter<pluginv2::StreamPacket>* writer_;
};
}  // namespace

grpc::Status StreamService::RunStream(grpc::ServerContext* context,
                                      const pluginv2::RunStreamRequest* request,
                                      grpc::ServerWriter<pluginv2::StreamPacket>* writer) {
  return rpc::RunRecovered([&]() -> grpc::Status {
    if (!handler_) return notImplemented();
    RunStreamRequest req = FromProto(*request);
    StreamSender sender(std::make_shared<WriterPacketSender>(writer));
    // The handler runs on this call's own thread, and the stream stays open until it returns.
    Status st = handler_->RunStream(ContextFromServerContext(context), req, sender);
    if (!st) return ToGrpcStatus(st.error());
    return grpc::Status::OK;
  });
}

// ---- admission ----

grpc::Status AdmissionService::ValidateAdmission(grpc::ServerContext* context,
                                                 const pluginv2::AdmissionRequest* request,
                                                 pluginv2::ValidationResponse* response) {
  return rpc::RunRecovered([&]() -> grpc::Status {
    AdmissionRequest req = FromProto(*request);
    return unary(response, [&] {
      return handler_->ValidateAdmission(ContextFromServerContext(context), req);
    });
  });
}

grpc::Status AdmissionService::MutateAdmission(grpc::ServerContext* context,
                                               const pluginv2::AdmissionRequest* request,
                                               pluginv2::MutationResponse* response) {
  return rpc::RunRecovered([&]() -> grpc::Status {
    AdmissionRequest req = FromProto(*request);
    return unary(response,
                 [&] { return handler_->MutateAdmission(ContextFromServerContext(context), req); });
  });
}

// ---- conversion ----

namespace {

Status readQuery(simdjson::dom::object obj, DataQuery& q) {
  for (auto [key, value] : obj) {
    if (key == "RefID" || key == "QueryType") {
      std::string_view s;
      if (value.get(s)) return Unexpected(NewError(std::string(key) + " must be a string"));
      (key == "RefID" ? q.RefID : q.QueryType) = std::string(s);
    } else if (key == "MaxDataPoints" || key == "Interval") {
      int64_t n = 0;
      if (value.get(n)) return Unexpected(NewError(std::string(key) + " must be an integer"));
      if (key == "MaxDataPoints") {
        q.MaxDataPoints = n;
      } else {
        q.Interval = std::chrono::nanoseconds(n);
      }
    } else if (key == "TimeRange") {
      simdjson::dom::object tr;
      if (value.get(tr)) return Unexpected(NewError("TimeRange must be an object"));
      for (auto [tk, tv] : tr) {
        int64_t ms = 0;
        if (tv.get(ms))
          return Unexpected(NewError("TimeRange." + std::string(tk) + " must be an integer"));
        if (tk == "From") q.TimeRange.From = InstantFromMillis(ms);
        if (tk == "To") q.TimeRange.To = InstantFromMillis(ms);
      }
    } else if (key == "JSON") {
      q.JSON = simdjson::minify(value);
    }
  }
  return Ok();
}

}  // namespace

// The elements and string views used here point into `parser`, so whatever goes into the request
// is copied into its own strings before the return.
Result<QueryDataRequest> QueryDataRequestFromJSON(std::string_view json) {
  simdjson::dom::parser parser;
  // simdjson reads past the end of its input, so the text is copied into a buffer with the padding
  // it needs.
  simdjson::padded_string padded(json);
  simdjson::dom::element root;
  if (auto err = parser.parse(padded).get(root)) {
    return Unexpected(NewError(simdjson::error_message(err)));
  }
  simdjson::dom::object obj;
  if (root.get(obj)) return Unexpected(NewError("a data request must be a JSON object"));
  QueryDataRequest req;
  for (auto [key, value] : obj) {
    if (key == "Headers") {
      simdjson::dom::object headers;
      if (value.get(headers)) return Unexpected(NewError("Headers must be an object"));
      // An empty Headers object still gives a present, empty map; without the key the map stays
      // absent. A repeated Headers key starts over with a new map.
      StringHeaderMap& map = req.Headers.emplace();
      for (auto [hk, hv] : headers) {
        std::string_view s;
        if (hv.get(s)) return Unexpected(NewError("header values must be strings"));
        map[std::string(hk)] = std::string(s);
      }
    } else if (key == "Queries") {
      simdjson::dom::array queries;
      if (value.get(queries)) return Unexpected(NewError("Queries must be an array"));
      for (auto q : queries) {
        simdjson::dom::object qo;
        if (q.get(qo)) return Unexpected(NewError("a query must be an object"));
        DataQuery dq;
        if (Status st = readQuery(qo, dq); !st) return Unexpected(st.error());
        req.Queries.push_back(std::move(dq));
      }
    } else if (key == "Format") {
      int64_t f = 0;
      if (value.get(f)) return Unexpected(NewError("Format must be an integer"));
      // The number is not checked against the named formats here.
      req.Format = static_cast<DataFrameFormat>(f);
    }
  }
  return req;
}

grpc::Status ConversionService::ConvertObjects(grpc::ServerContext* context,
                                               const pluginv2::ConversionRequest* request,
                                               pluginv2::ConversionResponse* response) {
  return rpc::RunRecovered([&]() -> grpc::Status {
    const Context ctx = ContextFromServerContext(context);
    ConversionRequest req = FromProto(*request);
    if (query_conversion_) {
      std::vector<QueryDataRequest> data_requests;
      // Set as soon as one object cannot be read as a data request; its presence selects the
      // fallback for the whole request.
      std::optional<Error> attempt;
      for (const RawObject& o : req.Objects) {
        // The match is exact, so "application/json; charset=utf-8" also leads to the general
        // handler.
        if (o.ContentType != "application/json") {
          attempt = NewError("unsupported content type " + o.ContentType);
          break;
        }
        Result<QueryDataRequest> dr = QueryDataRequestFromJSON(o.Raw);
        if (!dr) {
          attempt = Wrap("unmarshal: ", dr.error());
          break;
        }
        // The JSON form has no plugin context, so each data request gets the one of the enclosing
        // call.
        dr->PluginContext = req.PluginContext;
        data_requests.push_back(*std::move(dr));
      }
      // Conversion starts only after all objects have been read, so the query handler never sees
      // part of a request that then falls back. With no objects at all this branch answers with an
      // empty list.
      if (!attempt) {
        ConversionResponse out;
        for (const QueryDataRequest& dr : data_requests) {
          Result<QueryConversionResponse> converted =
              query_conversion_->ConvertQueryDataRequest(ctx, dr);
          // From here on there is no fallback: the objects were data requests, and a failed
          // conversion ends the call.
          if (!converted) return ToGrpcStatus(converted.error());
          // The results are joined into one list in request order: two requests that yield two
          // queries and one query give three objects.
          for (std::string& q : converted->Queries) {
            out.Objects.push_back(RawObject{std::move(q), "application/json"});
          }
        }
        *response = ToProto(out);
        return grpc::Status::OK;
      }
      // Not data requests: the general conversion handler takes the objects.
    }
    if (!conversion_) return notImplemented();
    return unary(response, [&] { return conversion_->ConvertObjects(ctx, req); });
  });
}

}  // namespace cv::backend
