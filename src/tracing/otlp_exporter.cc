/*
 * Turns a span batch into one OTLP trace request and sends it over gRPC, retrying until it
 * succeeds, fails for good or the context ends. Export builds the request once through
 * FillExportRequest, which groups the spans by instrumentation scope and has fillSpan,
 * fillAttributes and fillValue copy the contents. The exporter keeps only the stub and the
 * resource, both set at construction, so no state of its own passes from one batch to the next.
 */
#include "tracing/otlp_exporter.h"

#include <algorithm>
#include <chrono>
#include <mutex>

#include <fmt/format.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include "opentelemetry/proto/collector/trace/v1/trace_service.grpc.pb.h"

namespace cv::tracing {

namespace {

namespace collector = opentelemetry::proto::collector::trace::v1;
namespace otlp = opentelemetry::proto::trace::v1;
namespace common = opentelemetry::proto::common::v1;

constexpr uint32_t kHasIsRemote = 0x100;
constexpr uint32_t kIsRemote = 0x200;

void fillValue(const AttributeValue& value, common::AnyValue& out) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          out.set_string_value(v);
        } else if constexpr (std::is_same_v<T, bool>) {
          out.set_bool_value(v);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          out.set_int_value(v);
        } else if constexpr (std::is_same_v<T, double>) {
          out.set_double_value(v);
        } else {
          // Lists end up here. The array is created before the loop, so an empty list goes out as
          // an empty array, not as an unset value.
          common::ArrayValue* array = out.mutable_array_value();
          for (const auto& item : v) {
            common::AnyValue* element = array->add_values();
            using E = std::decay_t<decltype(item)>;
            if constexpr (std::is_same_v<E, std::string>) {
              element->set_string_value(item);
            } else if constexpr (std::is_same_v<E, int64_t>) {
              element->set_int_value(item);
            } else if constexpr (std::is_same_v<E, double>) {
              element->set_double_value(item);
            } else {
              element->set_bool_value(static_cast<bool>(item));
            }
          }
        }
      },
      value);
}

void fillAttributes(const Attributes& attrs,
                    google::protobuf::RepeatedPtrField<common::KeyValue>& out) {
  out.Reserve(static_cast<int>(attrs.size()));
  for (const KeyValue& kv : attrs) {
    common::KeyValue* entry = out.Add();
    entry->set_key(kv.key);
    fillValue(kv.value, *entry->mutable_value());
  }
}

uint64_t unixNanos(Timestamp t) {
  // Needs a clock that counts from the Unix epoch: 1.5 s after it gives 1,500,000,000. An earlier
  // time would be negative and wrap to a huge value in the cast.
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

void fillSpan(const SpanData& data, otlp::Span& out) {
  out.set_trace_id(data.context.trace_id().data(), data.context.trace_id().size());
  out.set_span_id(data.context.span_id().data(), data.context.span_id().size());
  if (!data.context.trace_state().empty()) out.set_trace_state(data.context.trace_state());
  // A zero parent id means there is no parent; OTLP expresses that by leaving the field empty.
  if (!IsZero(data.parent_span_id)) {
    out.set_parent_span_id(data.parent_span_id.data(), data.parent_span_id.size());
  }
  // The low eight bits carry the trace flags and the two constants sit above them: flags 0x01 give
  // 0x301 with a remote parent and 0x101 otherwise. The first constant tells the receiver that the
  // second is meaningful.
  out.set_flags(data.context.trace_flags() | kHasIsRemote | (data.parent_remote ? kIsRemote : 0));
  out.set_name(data.name);
  // The number is passed on unchanged, so SpanKind has to keep the numbering of the OTLP enum; the
  // status code below depends on the same.
  out.set_kind(static_cast<otlp::Span::SpanKind>(static_cast<int>(data.kind)));
  out.set_start_time_unix_nano(unixNanos(data.start));
  out.set_end_time_unix_nano(unixNanos(data.end));
  fillAttributes(data.attributes, *out.mutable_attributes());
  out.set_dropped_attributes_count(data.dropped_attributes);
  for (const SpanEvent& event : data.events) {
    otlp::Span::Event* e = out.add_events();
    e->set_time_unix_nano(unixNanos(event.time));
    e->set_name(event.name);
    fillAttributes(event.attributes, *e->mutable_attributes());
  }
  out.set_dropped_events_count(data.dropped_events);
  if (data.status != StatusCode::Unset) {
    otlp::Status* st = out.mutable_status();
    st->set_code(static_cast<otlp::Status::StatusCode>(static_cast<int>(data.status)));
    st->set_message(data.status_description);
  }
}

bool retryable(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::CANCELLED:
    case grpc::StatusCode::DEADLINE_EXCEEDED:
    case grpc::StatusCode::ABORTED:
    case grpc::StatusCode::OUT_OF_RANGE:
    case grpc::StatusCode::UNAVAILABLE:
    case grpc::StatusCode::DATA_LOSS:
      return true;
    default:
      return false;
  }
}

class OtlpGrpcExporter final : public SpanExporter {
 public:
  OtlpGrpcExporter(std::shared_ptr<grpc::Channel> channel, Attributes resource)
      : stub_(collector::TraceService::NewStub(std::move(channel))),
        resource_(std::move(resource)) {}

  Status Export(const Context& ctx, const SpanBatch& batch) override {
    if (batch.empty()) return Ok();
    collector::ExportTraceServiceRequest request;
    FillExportRequest(resource_, batch, request);
    // Waits grow 0.5, 1, 2, 4, then 5 s. If each attempt fails at once, a 30 s limit allows nine,
    // the last after 27.5 s. The loop has no count of its own, so only ctx bounds it while the
    // failures stay retryable.
    auto backoff = std::chrono::milliseconds(500);
    while (true) {
      if (ctx.Done()) return ctx.Err();
      // A grpc::ClientContext serves one call only, so each attempt makes its own.
      grpc::ClientContext call;
      if (auto deadline = ctx.Deadline()) {
        call.set_deadline(std::chrono::system_clock::now() + (*deadline - Context::Clock::now()));
      }
      // The stub call blocks, so another thread's cancel must reach it through this callback. It
      // refers to call, and so has to be removed before call goes out of scope.
      const uint64_t watch = ctx.OnCancel([&call] { call.TryCancel(); });
      collector::ExportTraceServiceResponse response;
      const grpc::Status st = stub_->Export(&call, request, &response);
      ctx.RemoveOnCancel(watch);
      if (st.ok()) return Ok();
      // A call ended by ctx returns CANCELLED or DEADLINE_EXCEEDED, which count as retryable; the
      // second test stops the loop then.
      if (!retryable(st.error_code()) || ctx.Done()) {
        return Unexpected(MakeError<GrpcStatusError>(static_cast<int>(st.error_code()),
                                                     "otlp export: " + st.error_message()));
      }
      // Waiting ends early when the processor shuts down.
      if (ctx.WaitFor(backoff)) return ctx.Err();
      backoff = std::min(backoff * 2, std::chrono::milliseconds(5000));
    }
  }

  Status Shutdown(const Context&) override { return Ok(); }

 private:
  std::unique_ptr<collector::TraceService::Stub> stub_;
  const Attributes resource_;
};

}  // namespace

void FillExportRequest(const Attributes& resource, const SpanBatch& batch,
                       collector::ExportTraceServiceRequest& out) {
  otlp::ResourceSpans* rs = out.add_resource_spans();
  fillAttributes(resource, *rs->mutable_resource()->mutable_attributes());
  std::vector<std::pair<const InstrumentationScope*, otlp::ScopeSpans*>> scopes;
  for (const auto& span : batch) {
    // Scopes are told apart by address, not by name: spans from scopes A, B, A give two groups, A
    // with two spans and B with one. Spans without a scope share a group with no scope set.
    const InstrumentationScope* scope = span->scope.get();
    auto it = std::find_if(scopes.begin(), scopes.end(),
                           [&](const auto& entry) { return entry.first == scope; });
    otlp::ScopeSpans* ss = nullptr;
    if (it != scopes.end()) {
      ss = it->second;
    } else {
      ss = rs->add_scope_spans();
      if (scope != nullptr) {
        ss->mutable_scope()->set_name(scope->name);
        ss->mutable_scope()->set_version(scope->version);
      }
      // The stored pointer stays good as more groups are added, since a repeated message field
      // keeps its elements in place.
      scopes.emplace_back(scope, ss);
    }
    fillSpan(*span, *ss->add_spans());
  }
}

Result<std::shared_ptr<SpanExporter>> NewOtlpGrpcExporter(const std::string& address,
                                                          Attributes resource) {
  if (address.empty()) return Unexpected(NewError("empty collector address"));
  // Does not connect yet: an unreachable collector shows up as UNAVAILABLE in Export.
  auto channel = grpc::CreateChannel(address, grpc::InsecureChannelCredentials());
  if (!channel) return Unexpected(NewError(fmt::format("cannot create channel to {}", address)));
  return std::shared_ptr<SpanExporter>(
      std::make_shared<OtlpGrpcExporter>(std::move(channel), std::move(resource)));
}

}  // namespace cv::tracing
