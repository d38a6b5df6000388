// The gRPC services of the host protocol: each adapter converts the wire request into its record,
// calls the handler chain and converts the answer back. Every method body runs inside the panic
// recovery of the RPC layer, so an exception in a handler fails only its call. Adapters hold only
// their handlers and serve any number of calls at once.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>

#include "backend/handler.h"
#include "metrics/registry.h"
#include "pluginv2/backend.grpc.pb.h"

namespace cv::backend {

class DataService final : public pluginv2::Data::Service {
 public:
  DataService(std::shared_ptr<QueryDataHandler> query_data,
              std::shared_ptr<QueryChunkedDataHandler> query_chunked_data)
      : query_data_(std::move(query_data)), query_chunked_data_(std::move(query_chunked_data)) {}

  grpc::Status QueryData(grpc::ServerContext* context, const pluginv2::QueryDataRequest* request,
                         pluginv2::QueryDataResponse* response) override;
  grpc::Status QueryChunkedData(
      grpc::ServerContext* context, const pluginv2::QueryChunkedDataRequest* request,
      grpc::ServerWriter<pluginv2::QueryChunkedDataResponse>* writer) override;

 private:
  std::shared_ptr<QueryDataHandler> query_data_;
  std::shared_ptr<QueryChunkedDataHandler> query_chunked_data_;
};

// The writer of one chunked call; its lock serialises whole operations, so the messages of
// handlers that write from several threads never interleave.
class ChunkedDataStreamWriter final : public ChunkedDataWriter {
 public:
  using WriteFn = std::function<Status(const pluginv2::QueryChunkedDataResponse&)>;
  ChunkedDataStreamWriter(DataFrameFormat format, WriteFn write)
      : format_(format), write_(std::move(write)) {}

  // JSON frames carry their schema only the first time a refID/frameID pair is sent. A format
  // other than Arrow and JSON sends frame messages without frame bytes.
  Status WriteFrame(const Context& ctx, std::string_view ref_id, std::string_view frame_id,
                    data::Frame& frame) override;
  Status WriteError(const Context& ctx, std::string_view ref_id, int status,
                    const std::optional<Error>& err) override;

 private:
  std::mutex mu_;
  std::unordered_set<std::string> sent_;
  DataFrameFormat format_;
  WriteFn write_;
};

class ResourceService final : public pluginv2::Resource::Service {
 public:
  explicit ResourceService(std::shared_ptr<CallResourceHandler> handler)
      : handler_(std::move(handler)) {}
  grpc::Status CallResource(grpc::ServerContext* context,
                            const pluginv2::CallResourceRequest* request,
                            grpc::ServerWriter<pluginv2::CallResourceResponse>* writer) override;

 private:
  std::shared_ptr<CallResourceHandler> handler_;
};

class DiagnosticsService final : public pluginv2::Diagnostics::Service {
 public:
  // `gatherer` must outlive the service; the metric collection answers from it alone.
  DiagnosticsService(const metrics::Registry& gatherer,
                     std::shared_ptr<CheckHealthHandler> check_health)
      : gatherer_(gatherer), check_health_(std::move(check_health)) {}

  grpc::Status CheckHealth(grpc::ServerContext* context,
                           const pluginv2::CheckHealthRequest* request,
                           pluginv2::CheckHealthResponse* response) override;
  grpc::Status CollectMetrics(grpc::ServerContext* context,
                              const pluginv2::CollectMetricsRequest* request,
                              pluginv2::CollectMetricsResponse* response) override;

 private:
  const metrics::Registry& gatherer_;
  std::shared_ptr<CheckHealthHandler> check_health_;
};

class StreamService final : public pluginv2::Stream::Service {
 public:
  explicit StreamService(std::shared_ptr<StreamHandler> handler) : handler_(std::move(handler)) {}

  grpc::Status SubscribeStream(grpc::ServerContext* context,
                               const pluginv2::SubscribeStreamRequest* request,
                               pluginv2::SubscribeStreamResponse* response) override;
  grpc::Status PublishStream(grpc::ServerContext* context,
                             const pluginv2::PublishStreamRequest* request,
                             pluginv2::PublishStreamResponse* response) override;
  grpc::Status RunStream(grpc::ServerContext* context, const pluginv2::RunStreamRequest* request,
                         grpc::ServerWriter<pluginv2::StreamPacket>* writer) override;

 private:
  std::shared_ptr<StreamHandler> handler_;
};

class AdmissionService final : public pluginv2::AdmissionControl::Service {
 public:
  explicit AdmissionService(std::shared_ptr<AdmissionHandler> handler)
      : handler_(std::move(handler)) {}

  grpc::Status ValidateAdmission(grpc::ServerContext* context,
                                 const pluginv2::AdmissionRequest* request,
                                 pluginv2::ValidationResponse* response) override;
  grpc::Status MutateAdmission(grpc::ServerContext* context,
                               const pluginv2::AdmissionRequest* request,
                               pluginv2::MutationResponse* response) override;

 private:
  std::shared_ptr<AdmissionHandler> handler_;
};

class ConversionService final : public pluginv2::ResourceConversion::Service {
 public:
  // `query_conversion` is optional; when given, requests whose objects all hold JSON data
  // requests go to it instead of `conversion`.
  ConversionService(std::shared_ptr<ConversionHandler> conversion,
                    std::shared_ptr<QueryConversionHandler> query_conversion)
      : conversion_(std::move(conversion)), query_conversion_(std::move(query_conversion)) {}

  grpc::Status ConvertObjects(grpc::ServerContext* context,
                              const pluginv2::ConversionRequest* request,
                              pluginv2::ConversionResponse* response) override;

 private:
  std::shared_ptr<ConversionHandler> conversion_;
  std::shared_ptr<QueryConversionHandler> query_conversion_;
};

// A conversion object read as a data request: {"Headers":{name:value}, "Queries":[{"RefID",
// "QueryType", "MaxDataPoints", "Interval" (nanoseconds), "TimeRange":{"From","To"} (epoch
// milliseconds), "JSON" (any JSON value)}], "Format" (0 or 1)}; every key optional. Fails with
// the reader's error.
Result<QueryDataRequest> QueryDataRequestFromJSON(std::string_view json);

}  // namespace cv::backend
