#include "backend/grpc_edge.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

#include "backend/call_context.h"
#include "backend/convert.h"
#include "backend/grpc_status.h"
#include "errsource/errsource.h"
#include "google/rpc/error_details.pb.h"
#include "google/rpc/status.pb.h"
#include "tracing/grpc_server_span.h"

namespace cv::backend {
namespace {

// A synchronous call's IsCancelled polls the call's completion queue, a system call or more each
// time, and the outgoing HTTP loop asks after every transfer step: asking the server at most once
// per interval keeps small queries cheap and still notices a cancelled call within a few ms.
constexpr int64_t kCancelPollIntervalNs =
    std::chrono::nanoseconds(std::chrono::milliseconds(5)).count();

int64_t steadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::function<bool()> cancelProbe(grpc::ServerContext* server_context) {
  struct State {
    std::atomic<bool> cancelled{false};
    // The first poll waits an interval too: a call cancelled that early is seen a few ms later,
    // and the common short call never polls at all.
    std::atomic<int64_t> next_poll_ns{steadyNowNs() + kCancelPollIntervalNs};
  };
  return [server_context, state = std::make_shared<State>()] {
    if (state->cancelled.load(std::memory_order_acquire)) return true;
    const int64_t now = steadyNowNs();
    int64_t next = state->next_poll_ns.load(std::memory_order_relaxed);
    if (now < next) return false;
    const int64_t following = now + kCancelPollIntervalNs;
    // One thread polls per interval; the others keep the last answer.
    if (!state->next_poll_ns.compare_exchange_strong(next, following, std::memory_order_relaxed))
      return false;
    if (!server_context->IsCancelled()) return false;
    state->cancelled.store(true, std::memory_order_release);
    return true;
  };
}

}  // namespace

Context ContextFromServerContext(grpc::ServerContext* server_context) {
  IncomingMetadata metadata;
  for (const auto& [key, value] : server_context->client_metadata()) {
    metadata.emplace(std::string(key.data(), key.size()), std::string(value.data(), value.size()));
  }
  Context ctx = Context::Background().WithCancelProbe(cancelProbe(server_context));
  ctx = WithIncomingMetadata(ctx, std::move(metadata));
  const auto deadline = server_context->deadline();
  if (deadline != std::chrono::system_clock::time_point::max()) {
    const auto left = deadline - std::chrono::system_clock::now();
    auto [with_deadline, cancel] = ctx.WithDeadline(
        Context::Clock::now() + std::chrono::duration_cast<Context::Clock::duration>(left));
    (void)cancel;  // the deadline ends it; nothing else cancels this child
    ctx = with_deadline;
  }
  return tracing::ContextWithServerSpan(server_context, ctx);
}

grpc::Status ToGrpcStatus(const Error& err) {
  if (const auto* st = As<GrpcStatusError>(err)) {
    const std::string message = err.get() == st ? st->message : err.Text();
    return grpc::Status(static_cast<grpc::StatusCode>(st->code), WireErrorText(message),
                        st->details);
  }
  return grpc::Status(grpc::StatusCode::UNKNOWN, WireErrorText(err.Text()));
}

Error WithErrorSourceDetail(const Error& err) {
  std::string source;
  if (errsource::IsDownstreamError(err)) {
    source = errsource::Source::Downstream().Raw();
  } else if (errsource::IsPluginError(err)) {
    source = errsource::Source::Plugin().Raw();
  } else {
    return err;
  }
  google::rpc::ErrorInfo info;
  (*info.mutable_metadata())["errorSource"] = source;
  google::rpc::Status st;
  st.set_code(kGrpcCodeUnknown);
  std::string message = WireErrorText(err.Text());
  st.set_message(message);
  if (!st.add_details()->PackFrom(info)) return err;
  std::string details;
  if (!st.SerializeToString(&details)) return err;
  return GrpcStatus(kGrpcCodeUnknown, std::move(message), std::move(details));
}

}  // namespace cv::backend
