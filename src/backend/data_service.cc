#include <fmt/format.h>

#include "backend/convert.h"
#include "backend/grpc_edge.h"
#include "backend/services.h"
#include "data/arrow.h"
#include "data/frame_json.h"
#include "rpc/recovery.h"

namespace cv::backend {

grpc::Status DataService::QueryData(grpc::ServerContext* context,
                                    const pluginv2::QueryDataRequest* request,
                                    pluginv2::QueryDataResponse* response) {
  return rpc::RunRecovered([&]() -> grpc::Status {
    QueryDataRequest req = FromProto(*request);
    Result<QueryDataResponse> result =
        query_data_->QueryData(ContextFromServerContext(context), req);
    if (!result) return ToGrpcStatus(WithErrorSourceDetail(result.error()));
    // The middlewares have seen the response by now; consuming it keeps the frames and their wire
    // bytes from being held in full at the same time.
    Result<pluginv2::QueryDataResponse> wire = ToProto(req.Format, *std::move(result));
    if (!wire) return ToGrpcStatus(wire.error());
    *response = *std::move(wire);
    return grpc::Status::OK;
  });
}

grpc::Status DataService::QueryChunkedData(
    grpc::ServerContext* context, const pluginv2::QueryChunkedDataRequest* request,
    grpc::ServerWriter<pluginv2::QueryChunkedDataResponse>* writer) {
  return rpc::RunRecovered([&]() -> grpc::Status {
    if (!query_chunked_data_) {
      pluginv2::QueryChunkedDataResponse msg;
      msg.set_status(501);
      writer->Write(msg);
      return grpc::Status::OK;
    }
    QueryChunkedDataRequest req = FromProto(*request);
    ChunkedDataStreamWriter chunks(req.Format, [writer](const pluginv2::QueryChunkedDataResponse& m) {
      if (!writer->Write(m)) return Status(Unexpected(NewError("chunked response stream closed")));
      return Ok();
    });
    Status st = query_chunked_data_->QueryChunkedData(ContextFromServerContext(context), req, chunks);
    if (!st) return ToGrpcStatus(WithErrorSourceDetail(st.error()));
    return grpc::Status::OK;
  });
}

Status ChunkedDataStreamWriter::WriteFrame(const Context&, std::string_view ref_id,
                                           std::string_view frame_id, data::Frame& frame) {
  std::lock_guard lock(mu_);
  if (ref_id.empty()) return Unexpected(NewError("missing refID identifier"));
  if (frame_id.empty()) return Unexpected(NewError("missing frame identifier"));
  frame.ref_id = std::string(ref_id);
  pluginv2::QueryChunkedDataResponse msg;
  msg.set_refid(std::string(ref_id));
  msg.set_frameid(std::string(frame_id));
  msg.set_status(200);
  msg.set_format(static_cast<pluginv2::DataFrameFormat>(format_));
  Status encoded;
  switch (format_) {
    case DataFrameFormat::Arrow:
      encoded = data::WriteArrowFile(frame, *msg.mutable_frame());
      break;
    case DataFrameFormat::JSON: {
      std::string key = fmt::format("{}-{}", ref_id, frame_id);
      const bool first = !sent_.contains(key);
      encoded = data::AppendFrameJSON(*msg.mutable_frame(), frame,
                                      first ? data::FrameInclude::All : data::FrameInclude::DataOnly);
      if (encoded && first) sent_.insert(std::move(key));
      break;
    }
    default:
      break;
  }
  if (!encoded) return encoded;
  return write_(msg);
}

Status ChunkedDataStreamWriter::WriteError(const Context&, std::string_view ref_id, int status,
                                           const std::optional<Error>& err) {
  std::lock_guard lock(mu_);
  pluginv2::QueryChunkedDataResponse msg;
  msg.set_refid(std::string(ref_id));
  msg.set_status(status);
  if (err) msg.set_error(err->Text());
  return write_(msg);
}

}  // namespace cv::backend
