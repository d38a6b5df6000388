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

#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "backend/records.h"
#include "core/error.h"
#include "pluginv2/backend.pb.h"

namespace cv::backend {

// Protobuf cannot encode a message above 2 GiB, and gRPC aborts the whole process when it is
// asked to send one: every reply is measured against this before it leaves.
inline constexpr size_t kMaxWireMessageBytes = std::numeric_limits<int>::max();
// Error texts can carry a server's whole body; on the wire they are cut to this (the log lines
// cut bodies at half of it, so a logged message with its prefix fits uncut).
inline constexpr size_t kMaxWireErrorTextBytes = 8192;

// Protobuf string fields must hold UTF-8 (a strict reader refuses the whole message otherwise):
// every text we put into one goes through WireText, every error text through WireErrorText,
// which also cuts it.
std::string WireText(std::string_view s);
std::string WireErrorText(std::string_view s);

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
// partial is returned. Frames without RefID get their entry's key. An entry that would take the
// message past `max_message_bytes` goes out without frames, with the error kResponseTooLarge and
// status 500 (source "downstream": the size is the answer's), so the other queries still arrive.
Result<pluginv2::QueryDataResponse> ToProto(DataFrameFormat format, QueryDataResponse& response,
                                            size_t max_message_bytes = kMaxWireMessageBytes);
// The same message, built while the response is consumed: each frame and each refID entry is
// released as soon as its bytes are in the message, so the peak is one copy of the answer, not two.
// On failure the response is left partly consumed.
Result<pluginv2::QueryDataResponse> ToProto(DataFrameFormat format, QueryDataResponse&& response,
                                            size_t max_message_bytes = kMaxWireMessageBytes);
inline constexpr std::string_view kResponseTooLarge =
    "response too large: the frames of this query do not fit into one response message";
// A status other than UNKNOWN, OK and ERROR is a programming error.
pluginv2::CheckHealthResponse ToProto(const CheckHealthResult& result);
pluginv2::CallResourceResponse ToProto(const CallResourceResponse& response);
// One message of a resource call's stream, `first` when it carries the status. A message above
// `max_message_bytes` cannot be sent: as the first it becomes a 500 whose JSON body says why;
// later in the stream (the status is gone) it fails.
Result<pluginv2::CallResourceResponse> ResourceMessageToProto(
    const CallResourceResponse& response, bool first,
    size_t max_message_bytes = kMaxWireMessageBytes);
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
