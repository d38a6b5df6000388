#include <atomic>
#include <cstddef>
#include <malloc.h>

#include <fmt/format.h>

#include "backend/convert.h"
#include "backend/grpc_edge.h"
#include "backend/services.h"
#include "data/arrow.h"
#include "data/frame_json.h"
#include "rpc/recovery.h"

namespace cv::backend {

namespace {

// glibc keeps freed memory in the arena it came from. A large answer's frames and wire bytes end
// up free in the arena of the gRPC thread that built them; when the next query runs on another
// thread (another arena), it builds its answer in fresh pages beside the idle ones, and the
// process holds two answers' worth at its peak. So once this much has been answered since the
// last trim, the next query first hands the free pages back. Small answers never pay for it.
constexpr size_t kTrimAfterAnsweredBytes = size_t{32} << 20;
std::atomic<size_t> g_answered_since_trim{0};

void noteAnswered(const pluginv2::QueryDataResponse& wire) {
  g_answered_since_trim.fetch_add(wire.ByteSizeLong(), std::memory_order_relaxed);
}

// An answer still being sent when this runs is freed later; it is trimmed after the next
// threshold's worth, which bounds what stays idle rather than releasing it at once.
void returnFreedAnswerMemory() {
#if defined(__GLIBC__)
  size_t answered = g_answered_since_trim.load(std::memory_order_relaxed);
  if (answered < kTrimAfterAnsweredBytes) return;
  if (!g_answered_since_trim.compare_exchange_strong(answered, 0, std::memory_order_relaxed))
    return;
  malloc_trim(0);
#endif
}

}  // namespace

grpc::Status DataService::QueryData(grpc::ServerContext* context,
                                    const pluginv2::QueryDataRequest* request,
                                    pluginv2::QueryDataResponse* response) {
  return rpc::RunRecovered([&]() -> grpc::Status {
    returnFreedAnswerMemory();
    QueryDataRequest req = FromProto(*request);
    Result<QueryDataResponse> result =
        query_data_->QueryData(ContextFromServerContext(context), req);
    if (!result) return ToGrpcStatus(WithErrorSourceDetail(result.error()));
    // The middlewares have seen the response by now; consuming it keeps the frames and their wire
    // bytes from being held in full at the same time.
    Result<pluginv2::QueryDataResponse> wire = ToProto(req.Format, *std::move(result));
    if (!wire) return ToGrpcStatus(wire.error());
    noteAnswered(*wire);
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
    ChunkedDataStreamWriter chunks(
        req.Format, [writer](const pluginv2::QueryChunkedDataResponse& m) {
          if (!writer->Write(m))
            return Status(Unexpected(NewError("chunked response stream closed")));
          return Ok();
        });
    Status st =
        query_chunked_data_->QueryChunkedData(ContextFromServerContext(context), req, chunks);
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
  msg.set_refid(WireText(ref_id));
  msg.set_frameid(WireText(frame_id));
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
      encoded =
          data::AppendFrameJSON(*msg.mutable_frame(), frame,
                                first ? data::FrameInclude::All : data::FrameInclude::DataOnly);
      if (encoded && first) sent_.insert(std::move(key));
      break;
    }
    default:
      break;
  }
  if (!encoded) return encoded;
  if (msg.ByteSizeLong() > kMaxWireMessageBytes)
    return Unexpected(NewError(fmt::format(
        "frame too large: {} bytes of frame do not fit into one message", msg.frame().size())));
  return write_(msg);
}

Status ChunkedDataStreamWriter::WriteError(const Context&, std::string_view ref_id, int status,
                                           const std::optional<Error>& err) {
  std::lock_guard lock(mu_);
  pluginv2::QueryChunkedDataResponse msg;
  msg.set_refid(WireText(ref_id));
  msg.set_status(status);
  if (err) msg.set_error(WireErrorText(err->Text()));
  return write_(msg);
}

}  // namespace cv::backend
