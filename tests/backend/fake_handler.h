// A final handler for chain tests: every operation runs the hook for its endpoint (which sees the
// call's context) and answers with what the test put in.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "backend/handler.h"
#include "backend/stream_sender.h"

namespace cv::backend::testing {

class FakeHandler final : public Handler {
 public:
  // Starts as a function that does nothing because each operation calls it unchecked; calling an
  // empty std::function throws std::bad_function_call.
  std::function<void(const Context&)> on_call = [](const Context&) {
  };
  std::optional<Error> fail;  // every operation fails with it when set
  // Stays in place between calls. Each answer is a copy, but the frames inside are shared
  // pointers, so a change to a frame shows in later answers too.
  QueryDataResponse query_response;
  CheckHealthResult health{HealthStatus::Ok, "fine", ""};

  Result<QueryDataResponse> QueryData(const Context& ctx, const QueryDataRequest&) override {
    return answer(ctx, query_response);
  }
  // Nothing is written to the writer; the outcome consists of the hook and fail alone. The same
  // holds for the senders of CallResource and RunStream.
  Status QueryChunkedData(const Context& ctx, const QueryChunkedDataRequest&,
                          ChunkedDataWriter&) override {
    return status(ctx);
  }
  Result<CheckHealthResult> CheckHealth(const Context& ctx, const CheckHealthRequest&) override {
    return answer(ctx, health);
  }
  Status CallResource(const Context& ctx, const CallResourceRequest&,
                      CallResourceResponseSender&) override {
    return status(ctx);
  }
  Result<CollectMetricsResult> CollectMetrics(const Context& ctx,
                                              const CollectMetricsRequest&) override {
    return answer(ctx, CollectMetricsResult{});
  }
  Result<SubscribeStreamResponse> SubscribeStream(const Context& ctx,
                                                  const SubscribeStreamRequest&) override {
    return answer(ctx, SubscribeStreamResponse{});
  }
  Result<PublishStreamResponse> PublishStream(const Context& ctx,
                                              const PublishStreamRequest&) override {
    return answer(ctx, PublishStreamResponse{});
  }
  Status RunStream(const Context& ctx, const RunStreamRequest&, StreamSender&) override {
    return status(ctx);
  }
  Result<ValidationResponse> ValidateAdmission(const Context& ctx,
                                               const AdmissionRequest&) override {
    return answer(ctx, ValidationResponse{});
  }
  Result<MutationResponse> MutateAdmission(const Context& ctx, const AdmissionRequest&) override {
    return answer(ctx, MutationResponse{});
  }
  Result<ConversionResponse> ConvertObjects(const Context& ctx, const ConversionRequest&) override {
    return answer(ctx, ConversionResponse{});
  }

 private:
  // The value is copied before the hook runs, so a hook that changes query_response or health
  // affects the next call only. The fail member is read after the hook, so setting it there takes
  // effect in the same call.
  template <class T>
  Result<T> answer(const Context& ctx, T value) {
    on_call(ctx);
    if (fail) return Unexpected(*fail);
    return value;
  }
  // The counterpart for operations without a result value, with the same order: the hook first,
  // then fail.
  Status status(const Context& ctx) {
    on_call(ctx);
    if (fail) return Unexpected(*fail);
    return Ok();
  }
};

}  // namespace cv::backend::testing
