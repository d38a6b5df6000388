#include "backend/convert.h"

#include <limits>

#include <fmt/format.h>

#include "config/corvane_cfg.h"
#include "core/json_writer.h"
#include "core/strings.h"
#include "data/arrow.h"
#include "data/frame_json.h"
#include "errsource/errsource.h"

namespace cv::backend {

namespace {

// A protobuf map has no defined iteration order; the copy is sorted by key, so later loops over
// the record run in a fixed order.
template <class ProtoMap>
std::map<std::string, std::string> toMap(const ProtoMap& m) {
  return std::map<std::string, std::string>(m.begin(), m.end());
}

template <class ProtoMap>
std::optional<StringHeaderMap> optionalHeaders(const ProtoMap& m) {
  // proto3 cannot tell an empty map from an absent one; an empty map reads as absent.
  if (m.empty()) return std::nullopt;
  return toMap(m);
}

// Serves both query request types, whose fields have the same names on the wire and in the record.
// Queries keep their wire order.
template <class Out, class In>
Out dataRequest(const In& req) {
  Out out;
  out.PluginContext = FromProto(req.plugincontext());
  out.Headers = optionalHeaders(req.headers());
  out.Queries.reserve(req.queries_size());
  for (const auto& q : req.queries()) out.Queries.push_back(FromProto(q));
  // The cast goes by number, so the record's enum must keep the wire's values. For QueryData, a
  // number without a case in encodeDataResponse is refused there once a frame has to be encoded.
  out.Format = static_cast<DataFrameFormat>(req.format());
  return out;
}

// Shared by the subscribe, publish and run requests. Headers is a plain map here, so absent
// headers read as an empty map and not as nullopt, which optionalHeaders would give.
template <class Out, class In>
Out streamRequest(const In& req) {
  Out out;
  out.PluginContext = FromProto(req.plugincontext());
  out.Path = req.path();
  out.Data = req.data();
  out.Headers = toMap(req.headers());
  return out;
}

template <class Msg>
void fillStatusResult(const std::optional<StatusResult>& in, Msg& msg) {
  // Must come before mutable_result(), which creates the field: without a result the message then
  // carries none, instead of one with zero values.
  if (!in) return;
  pluginv2::StatusResult* out = msg.mutable_result();
  out->set_status(WireText(in->Status));
  out->set_message(WireErrorText(in->Message));
  out->set_reason(WireText(in->Reason));
  out->set_code(in->Code);
}

template <class Field>
void addWireTexts(Field& field, const std::vector<std::string>& texts) {
  field.Reserve(static_cast<int>(texts.size()));
  for (const std::string& t : texts) field.Add(WireText(t));
}

}  // namespace

std::string WireText(std::string_view s) {
  return ToValidUtf8(s);
}

// The cut comes first and the repair last, so whatever the cut leaves at the end of the text still
// goes out as valid UTF-8. The limit counts bytes before the repair: 8192 bytes pass uncut, 8193
// are cut.
std::string WireErrorText(std::string_view s) {
  if (s.size() <= kMaxWireErrorTextBytes) return ToValidUtf8(s);
  return ToValidUtf8(CutText(s, kMaxWireErrorTextBytes));
}

// ---- wire -> record ----

DataSourceInstanceSettings FromProto(const pluginv2::DataSourceInstanceSettings& s,
                                     std::string_view plugin_id) {
  DataSourceInstanceSettings out;
  out.ID = s.id();
  out.UID = s.uid();
  out.Type = std::string(plugin_id);
  out.Name = s.name();
  out.URL = s.url();
  out.User = s.user();
  out.Database = s.database();
  out.BasicAuthEnabled = s.basicauthenabled();
  out.BasicAuthUser = s.basicauthuser();
  out.JSONData = s.jsondata();
  out.DecryptedSecureJSONData = toMap(s.decryptedsecurejsondata());
  out.Updated = InstantFromMillis(s.lastupdatedms());
  out.APIVersion = s.apiversion();
  return out;
}

std::optional<UserAgent> UserAgentFromProto(std::string_view text) {
  if (text.empty()) return std::nullopt;
  Result<UserAgent> ua = ParseUserAgent(text);
  if (!ua) return std::nullopt;  // a malformed user agent is dropped, not an error of the call
  return *std::move(ua);
}

// User, app settings and data source settings are set only when the message has them, so a handler
// can tell an absent one from one with empty fields. The configuration is built in every case,
// from an empty map if the host sent no entries.
PluginContext FromProto(const pluginv2::PluginContext& pc) {
  PluginContext out;
  out.OrgID = pc.orgid();
  out.PluginID = pc.pluginid();
  out.PluginVersion = pc.pluginversion();
  out.APIVersion = pc.apiversion();
  // The generated accessor ends in an underscore because namespace is a C++ keyword.
  out.Namespace = pc.namespace_();
  if (pc.has_user()) {
    const auto& u = pc.user();
    out.User = User{u.login(), u.name(), u.email(), u.role()};
  }
  if (pc.has_appinstancesettings()) {
    const auto& a = pc.appinstancesettings();
    AppInstanceSettings app;
    app.JSONData = a.jsondata();
    app.DecryptedSecureJSONData = toMap(a.decryptedsecurejsondata());
    app.Updated = InstantFromMillis(a.lastupdatedms());
    app.APIVersion = a.apiversion();
    out.AppInstanceSettings = std::move(app);
  }
  if (pc.has_datasourceinstancesettings()) {
    out.DataSourceInstanceSettings = FromProto(pc.datasourceinstancesettings(), pc.pluginid());
  }
  out.CorvaneConfig = config::NewCorvaneCfg(
      config::ConfigMap(pc.corvaneconfig().begin(), pc.corvaneconfig().end()));
  out.UserAgent = UserAgentFromProto(pc.useragent());
  return out;
}

TimeRange FromProto(const pluginv2::TimeRange& tr) {
  return TimeRange{InstantFromMillis(tr.fromepochms()), InstantFromMillis(tr.toepochms())};
}

DataQuery FromProto(const pluginv2::DataQuery& q) {
  DataQuery out;
  out.RefID = q.refid();
  out.QueryType = q.querytype();
  out.MaxDataPoints = q.maxdatapoints();
  out.Interval = DurationFromMillis(q.intervalms());
  // Needs no presence check: protobuf returns a default message for an unset field, so both ends
  // are converted from 0 milliseconds.
  out.TimeRange = FromProto(q.timerange());
  out.JSON = q.json();
  return out;
}

QueryDataRequest FromProto(const pluginv2::QueryDataRequest& req) {
  return dataRequest<QueryDataRequest>(req);
}

QueryChunkedDataRequest FromProto(const pluginv2::QueryChunkedDataRequest& req) {
  return dataRequest<QueryChunkedDataRequest>(req);
}

CallResourceRequest FromProto(const pluginv2::CallResourceRequest& req) {
  CallResourceRequest out;
  out.PluginContext = FromProto(req.plugincontext());
  out.Path = req.path();
  out.Method = req.method();
  out.URL = req.url();
  out.Body = req.body();
  // A header can have several values; they stay separate and in wire order.
  for (const auto& [name, list] : req.headers()) {
    out.Headers[name] = std::vector<std::string>(list.values().begin(), list.values().end());
  }
  return out;
}

CheckHealthRequest FromProto(const pluginv2::CheckHealthRequest& req) {
  CheckHealthRequest out;
  out.PluginContext = FromProto(req.plugincontext());
  out.Headers = toMap(req.headers());
  return out;
}

SubscribeStreamRequest FromProto(const pluginv2::SubscribeStreamRequest& req) {
  return streamRequest<SubscribeStreamRequest>(req);
}
PublishStreamRequest FromProto(const pluginv2::PublishStreamRequest& req) {
  return streamRequest<PublishStreamRequest>(req);
}
RunStreamRequest FromProto(const pluginv2::RunStreamRequest& req) {
  return streamRequest<RunStreamRequest>(req);
}

AdmissionRequest FromProto(const pluginv2::AdmissionRequest& req) {
  AdmissionRequest out;
  out.PluginContext = FromProto(req.plugincontext());
  out.Operation = static_cast<AdmissionRequestOperation>(req.operation());
  out.Kind = GroupVersionKind{req.kind().group(), req.kind().version(), req.kind().kind()};
  out.ObjectBytes = req.object_bytes();
  out.OldObjectBytes = req.old_object_bytes();
  return out;
}

ConversionRequest FromProto(const pluginv2::ConversionRequest& req) {
  ConversionRequest out;
  out.PluginContext = FromProto(req.plugincontext());
  out.UID = req.uid();
  out.TargetVersion = GroupVersion{req.target_version().group(), req.target_version().version()};
  out.Objects.reserve(req.objects_size());
  for (const auto& o : req.objects()) out.Objects.push_back(RawObject{o.raw(), o.content_type()});
  return out;
}

// ---- record -> wire ----

std::optional<pluginv2::DataSourceInstanceSettings> ToProto(
    const std::optional<DataSourceInstanceSettings>& s) {
  if (!s) return std::nullopt;
  pluginv2::DataSourceInstanceSettings out;
  out.set_id(s->ID);
  out.set_uid(WireText(s->UID));
  out.set_name(WireText(s->Name));
  out.set_url(WireText(s->URL));
  out.set_user(WireText(s->User));
  out.set_database(WireText(s->Database));
  out.set_basicauthenabled(s->BasicAuthEnabled);
  out.set_basicauthuser(WireText(s->BasicAuthUser));
  // Copied byte for byte, without the UTF-8 repair that the text fields around it get.
  out.set_jsondata(s->JSONData);
  // Entries are assigned by key, so two keys that become equal through the repair leave one entry,
  // holding the value written last.
  for (const auto& [key, value] : s->DecryptedSecureJSONData)
    (*out.mutable_decryptedsecurejsondata())[WireText(key)] = WireText(value);
  out.set_lastupdatedms(MillisFromInstant(s->Updated));
  out.set_apiversion(WireText(s->APIVersion));
  return out;
}

namespace {

// Bytes a map entry or a repeated bytes element adds around its payload: tags and length
// prefixes, counted at their widest so the sum never falls short of the encoded size.
constexpr size_t kFieldOverheadBytes = 1 + 5;
// 18 bytes: a tag of 1 and a length of up to 5 for each of the map entry, its key and its value.
constexpr size_t kMapEntryOverheadBytes = 3 * kFieldOverheadBytes;

// With `release`, each frame reference is dropped as soon as its bytes are in the message, so a
// large answer is not held twice (records and wire bytes) while it is encoded. `room` is what
// the message may still grow by. An entry that does not fit leaves as the bare kResponseTooLarge
// error, decided as soon as its frames pass the room, so the excess ever encoded is one frame.
// Bare errors are always sent: their sum is bounded by the number of queries, thus by the size
// of the request.
Status encodeDataResponse(DataFrameFormat format, const std::string& ref_id, DataResponse& entry,
                          pluginv2::DataResponse& wire, bool release, size_t& room) {
  const size_t fixed = ref_id.size() + kMapEntryOverheadBytes;
  bool fits = fixed <= room;
  if (entry.frames) {
    data::Frames& frames = *entry.frames;
    size_t frame_bytes = 0;
    wire.mutable_frames()->Reserve(fits ? static_cast<int>(frames.size()) : 0);
    for (std::shared_ptr<data::Frame>& frame : frames) {
      if (!frame) return Unexpected(NewError("frame can not be nil"));
      if (!fits) continue;
      if (frame->ref_id.empty()) frame->ref_id = ref_id;
      std::string* bytes = wire.add_frames();
      Status encoded;
      switch (format) {
        case DataFrameFormat::Arrow:
          encoded = data::WriteArrowFile(*frame, *bytes);
          break;
        case DataFrameFormat::JSON:
          encoded = data::AppendFrameJSON(*bytes, *frame, data::FrameInclude::All);
          break;
        default:
          return Unexpected(NewError("unsupported data frame format"));
      }
      if (!encoded) return encoded;
      if (release) frame.reset();
      frame_bytes += bytes->size() + kFieldOverheadBytes;
      if (fixed + frame_bytes > room) {
        fits = false;
        wire.clear_frames();
      }
    }
  }
  wire.set_format(static_cast<pluginv2::DataFrameFormat>(format));
  int status = entry.status;
  if (entry.error) {
    wire.set_error(WireErrorText(entry.error->Text()));
    if (!errsource::IsValidStatus(status)) status = errsource::StatusFromError(*entry.error);
  }
  if (errsource::IsValidStatus(status)) {
    wire.set_status(status);
  } else if (status == 0) {
    wire.set_status(200);
  }
  wire.set_errorsource(WireText(entry.error_source));
  size_t size = wire.ByteSizeLong() + fixed;
  if (!fits || size > room) {
    wire.clear_frames();
    wire.set_error(std::string(kResponseTooLarge));
    wire.set_status(500);
    wire.set_errorsource(errsource::Source::Downstream().Raw());
    size = wire.ByteSizeLong() + fixed;
  }
  room = size < room ? room - size : 0;
  return Ok();
}

// The message's map holds the key as given; a key that is not UTF-8 (never one the host sent)
// is repaired like any other text.
pluginv2::DataResponse& wireEntry(pluginv2::QueryDataResponse& out, const std::string& ref_id) {
  return (*out.mutable_responses())[ValidUtf8(ref_id) ? ref_id : ToValidUtf8(ref_id)];
}

}  // namespace

Result<pluginv2::QueryDataResponse> ToProto(DataFrameFormat format, QueryDataResponse& response,
                                            size_t max_message_bytes) {
  pluginv2::QueryDataResponse out;
  if (!response.responses) return out;
  // One budget for the whole message, spent in iteration order: a large early entry can leave too
  // little for a later one that would have fitted alone.
  size_t room = max_message_bytes;
  for (auto& [ref_id, entry] : *response.responses) {
    Status encoded = encodeDataResponse(format, ref_id, entry, wireEntry(out, ref_id), false, room);
    if (!encoded) return Unexpected(encoded.error());
  }
  return out;
}

Result<pluginv2::QueryDataResponse> ToProto(DataFrameFormat format, QueryDataResponse&& response,
                                            size_t max_message_bytes) {
  pluginv2::QueryDataResponse out;
  if (!response.responses) return out;
  size_t room = max_message_bytes;
  auto& entries = *response.responses;
  // The entry is erased only after it is encoded, because the refID passed along is a reference to
  // its key. Erasing also frees the frames that were skipped for lack of room.
  for (auto it = entries.begin(); it != entries.end(); it = entries.erase(it)) {
    Status encoded =
        encodeDataResponse(format, it->first, it->second, wireEntry(out, it->first), true, room);
    if (!encoded) return Unexpected(encoded.error());
  }
  return out;
}

pluginv2::CheckHealthResponse ToProto(const CheckHealthResult& result) {
  pluginv2::CheckHealthResponse out;
  // Mapped case by case rather than cast, so the numbers of the record's enum need not match the
  // wire's.
  switch (result.Status) {
    case HealthStatus::Unknown:
      out.set_status(pluginv2::CheckHealthResponse::UNKNOWN);
      break;
    case HealthStatus::Ok:
      out.set_status(pluginv2::CheckHealthResponse::OK);
      break;
    case HealthStatus::Error:
      out.set_status(pluginv2::CheckHealthResponse::ERROR);
      break;
    default:
      throw ProgrammingError("unsupported protobuf health status type in sdk");
  }
  out.set_message(WireErrorText(result.Message));
  out.set_jsondetails(result.JSONDetails);
  return out;
}

namespace {

// Builds all but the body, so that ResourceMessageToProto can measure the rest first. Names that
// become equal through the repair share one entry, with their values appended to one list.
pluginv2::CallResourceResponse resourceHead(const CallResourceResponse& response) {
  pluginv2::CallResourceResponse out;
  out.set_code(response.Status);
  for (const auto& [name, values] : response.Headers)
    addWireTexts(*(*out.mutable_headers())[WireText(name)].mutable_values(), values);
  return out;
}

}  // namespace

pluginv2::CallResourceResponse ToProto(const CallResourceResponse& response) {
  pluginv2::CallResourceResponse out = resourceHead(response);
  out.set_body(response.Body);
  return out;
}

Result<pluginv2::CallResourceResponse> ResourceMessageToProto(const CallResourceResponse& response,
                                                              bool first,
                                                              size_t max_message_bytes) {
  // Measured before the body is copied in, so an oversized body is never copied.
  pluginv2::CallResourceResponse out = resourceHead(response);
  if (out.ByteSizeLong() + response.Body.size() + kFieldOverheadBytes <= max_message_bytes) {
    out.set_body(response.Body);
    return out;
  }
  const std::string text =
      fmt::format("resource response too large: {} bytes of body do not fit into one message",
                  response.Body.size());
  if (!first) return Unexpected(NewError(text));
  out.Clear();
  out.set_code(500);
  (*out.mutable_headers())["Content-Type"].add_values("application/json");
  json::Writer(*out.mutable_body()).BeginObject().Key("error").String(text).EndObject();
  return out;
}

pluginv2::ValidationResponse ToProto(const ValidationResponse& response) {
  pluginv2::ValidationResponse out;
  out.set_allowed(response.Allowed);
  fillStatusResult(response.Result, out);
  addWireTexts(*out.mutable_warnings(), response.Warnings);
  return out;
}

pluginv2::MutationResponse ToProto(const MutationResponse& response) {
  pluginv2::MutationResponse out;
  out.set_allowed(response.Allowed);
  fillStatusResult(response.Result, out);
  addWireTexts(*out.mutable_warnings(), response.Warnings);
  out.set_object_bytes(response.ObjectBytes);
  return out;
}

// Objects keep their order. Only the content type is repaired as text; the raw bytes go out as
// they are.
pluginv2::ConversionResponse ToProto(const ConversionResponse& response) {
  pluginv2::ConversionResponse out;
  out.set_uid(WireText(response.UID));
  fillStatusResult(response.Result, out);
  for (const RawObject& o : response.Objects) {
    pluginv2::RawObject* w = out.add_objects();
    w->set_raw(o.Raw);
    w->set_content_type(WireText(o.ContentType));
  }
  return out;
}

pluginv2::SubscribeStreamResponse ToProto(const SubscribeStreamResponse& response) {
  pluginv2::SubscribeStreamResponse out;
  // Cast by number, as for the publish status below: both enums must keep the same values as the
  // wire.
  out.set_status(static_cast<pluginv2::SubscribeStreamResponse::Status>(response.Status));
  if (response.InitialData) out.set_data(response.InitialData->Data());
  return out;
}

pluginv2::PublishStreamResponse ToProto(const PublishStreamResponse& response) {
  pluginv2::PublishStreamResponse out;
  out.set_status(static_cast<pluginv2::PublishStreamResponse::Status>(response.Status));
  out.set_data(response.Data);
  return out;
}

pluginv2::StreamPacket ToProto(const StreamPacket& packet) {
  pluginv2::StreamPacket out;
  out.set_data(packet.Data);
  return out;
}

// ---- settings as protobuf bytes ----

Result<std::string> DataSourceInstanceSettingsToProtoBytes(
    const std::optional<DataSourceInstanceSettings>& s) {
  std::optional<pluginv2::DataSourceInstanceSettings> wire = ToProto(s);
  if (!wire) return std::string();
  std::string out;
  if (!wire->SerializeToString(&out)) {
    return Unexpected(NewError("cannot serialize data source instance settings"));
  }
  return out;
}

Result<std::optional<DataSourceInstanceSettings>> DataSourceInstanceSettingsFromProto(
    std::string_view bytes, std::string_view plugin_id) {
  // Parsing zero bytes would succeed and give settings with every field at zero, so absence has to
  // be recognised before that.
  if (bytes.empty()) return std::optional<DataSourceInstanceSettings>();
  pluginv2::DataSourceInstanceSettings wire;
  // ParseFromArray takes an int, so the size is tested first; a length of 3,000,000,000 would not
  // survive the cast.
  if (bytes.size() > static_cast<size_t>(std::numeric_limits<int>::max()) ||
      !wire.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    return Unexpected(NewError("proto: cannot parse invalid wire-format data"));
  }
  return std::optional<DataSourceInstanceSettings>(FromProto(wire, plugin_id));
}

}  // namespace cv::backend
