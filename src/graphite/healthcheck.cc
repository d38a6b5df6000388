/*
 * Checks a data source by sending Graphite a real render request for a constant line over the last
 * hour and seeing whether the answer converts to frames. The probe is built by
 * CreateGraphiteRequest and read by ToDataFrames, so it exercises the configured URL and client.
 * Once the span is started, every failure goes through one lambda, which records the error, ends
 * the span and builds the ERROR result.
 */
#include <chrono>

#include "core/json_writer.h"
#include "graphite/datasource.h"
#include "graphite/query.h"
#include "tracing/tracing.h"

namespace graphite {

cv::Result<cv::backend::CheckHealthResult> DataSource::CheckHealth(
    const cv::Context& ctx, const cv::backend::CheckHealthRequest& /*req*/) {
  cv::backend::DataQuery probe;
  probe.RefID = "graphite-healthcheck";
  probe.MaxDataPoints = 100;
  probe.Interval = std::chrono::milliseconds(10);
  const auto now = [] {
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  };
  probe.TimeRange.From = now() - std::chrono::hours(1);
  probe.TimeRange.To = now();
  probe.JSON = R"json({"target": "constantLine(100)"})json";

  auto [span_ctx, span] = cv::tracing::DefaultTracer()->Start(ctx, "graphite healthcheck");
  // The init-capture is needed because [&] cannot capture a structured binding before C++20.
  auto failed = [&, span = span](const cv::Error& err) {
    cv::tracing::Error(*span, err);
    span->End();
    // The details are one JSON object whatever the error text holds.
    std::string details = "{\"verboseMessage\": ";
    cv::json::AppendQuoted(details, err.Text());
    details += " }";
    return cv::backend::CheckHealthResult{cv::backend::HealthStatus::Error,
                                          "Graphite health check failed. See details below",
                                          std::move(details)};
  };

  GraphiteRequest built = CreateGraphiteRequest(ctx, probe, info_, logger_);
  if (built.error) return failed(*built.error);
  auto target = built.form["target"];
  std::string targets;
  for (size_t i = 0; i < target.size(); ++i) targets += (i ? "," : "") + target[i];
  span->SetAttributes({{"target", targets},
                       {"from", built.form["from"].empty() ? "" : built.form["from"][0]},
                       {"until", built.form["until"].empty() ? "" : built.form["until"][0]},
                       {"datasource_id", info_.Id}});
  if (!built.req) return failed(cv::NewError("no query target found"));
  auto answer = info_.HTTPClient->Do(ctx, std::move(*built.req));
  if (!answer) return failed(answer.error());
  // Set before the conversion, so the span keeps the status code when ToDataFrames fails.
  span->SetAttribute("graphite.response.code", int64_t{answer->status_code});
  // ToDataFrames closes the body on every path, so nothing is closed here. Only its success
  // counts; the frames' contents are not looked at.
  auto frames = ToDataFrames(ctx, *answer, probe.RefID);
  if (!frames) return failed(frames.error());
  span->End();
  return cv::backend::CheckHealthResult{cv::backend::HealthStatus::Ok,
                                        "Successfully connected to Graphite", ""};
}

}  // namespace graphite
