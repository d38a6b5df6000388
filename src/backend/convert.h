// Conversion between the wire messages of the host protocol and the records of records.h. The
// service adapters are the only callers; nothing past them sees a wire message. Conversions are
// pure functions of their input, except that the data-response conversion fills in the RefID of
// frames that have none (so a response must not be converted by two threads at once).
//
// A message field of message type that is absent on the wire (a request without plugin context,
// a query without time range, an admission request without kind, a conversion request without
// target version) converts as that message with every field at its zero value: the handlers
// decide what such a request means (for example, a call without data-source settings fails where
// its instance is looked up).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "backend/records.h"
#include "core/error.h"
#include "pluginv2/backend.pb.h"

namespace cv::backend {

// ---- wire -> record ----

PluginContext FromProto(const pluginv2::PluginContext& pc);
// Type is the plugin id; callers check the presence of the message themselves.
DataSourceInstanceSettings FromProto(const pluginv2::DataSourceInstanceSettings& s,
                                     std::string_view plugin_id);
// Absent when empty or not of the host's form.
std::optional<UserAgent> UserAgentFromProto(std::string_view text);
TimeRange FromProto(const pluginv2::TimeRange& tr);
DataQuery FromProto(const pluginv2::DataQuery& q);
QueryDataRequest FromProto(const pluginv2::QueryDataRequest& req);
QueryChunkedDataRequest FromProto(const pluginv2::QueryChunkedDataRequest& req);
CallResourceRequest FromProto(const pluginv2::CallResourceRequest& req);
CheckHealthRequest FromProto(const pluginv2::CheckHealthRequest& req);
SubscribeStreamRequest FromProto(const pluginv2::SubscribeStreamRequest& req);
PublishStreamRequest FromProto(const pluginv2::PublishStreamRequest& req);
RunStreamRequest FromProto(const pluginv2::RunStreamRequest& req);
AdmissionRequest FromProto(const pluginv2::AdmissionRequest& req);
ConversionRequest FromProto(const pluginv2::ConversionRequest& req);

// ---- record -> wire ----

// Absent stays absent; Type is not carried.
std::optional<pluginv2::DataSourceInstanceSettings> ToProto(
    const std::optional<DataSourceInstanceSettings>& s);
// Encodes every frame in `format` (Arrow files, or whole JSON frames) straight into the message.
// Fails with "frame can not be nil", "unsupported data frame format" or an encoding error; nothing
// partial is returned. Frames without RefID get their entry's key.
Result<pluginv2::QueryDataResponse> ToProto(DataFrameFormat format, QueryDataResponse& response);
// The same message, built while the response is consumed: each frame and each refID entry is
// released as soon as its bytes are in the message, so the peak is one copy of the answer, not two.
// On failure the response is left partly consumed.
Result<pluginv2::QueryDataResponse> ToProto(DataFrameFormat format, QueryDataResponse&& response);
// A status other than UNKNOWN, OK and ERROR is a programming error.
pluginv2::CheckHealthResponse ToProto(const CheckHealthResult& result);
pluginv2::CallResourceResponse ToProto(const CallResourceResponse& response);
pluginv2::ValidationResponse ToProto(const ValidationResponse& response);
pluginv2::MutationResponse ToProto(const MutationResponse& response);
pluginv2::ConversionResponse ToProto(const ConversionResponse& response);
pluginv2::SubscribeStreamResponse ToProto(const SubscribeStreamResponse& response);
pluginv2::PublishStreamResponse ToProto(const PublishStreamResponse& response);
pluginv2::StreamPacket ToProto(const StreamPacket& packet);

// ---- settings as protobuf bytes ----

// Absent settings give empty bytes.
Result<std::string> DataSourceInstanceSettingsToProtoBytes(
    const std::optional<DataSourceInstanceSettings>& s);
// Empty bytes give absent settings; bytes that do not decode fail.
Result<std::optional<DataSourceInstanceSettings>> DataSourceInstanceSettingsFromProto(
    std::string_view bytes, std::string_view plugin_id);

}  // namespace cv::backend
