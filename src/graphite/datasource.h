// The Graphite data source: one object per configured data source, built by NewDatasource from its
// settings and immutable afterwards, so every call for that data source may use it at once. It
// answers data queries, resource calls and health checks, and offers the admission and conversion
// hooks.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "backend/handler.h"
#include "backend/httpadapter.h"
#include "backend/records.h"
#include "core/context.h"
#include "core/error.h"
#include "data/frame.h"
#include "graphite/caps.h"
#include "graphite/datasource_info.h"
#include "graphite/inflight.h"
#include "httpclient/http.h"
#include "instances/instance_manager.h"
#include "log/log.h"

namespace graphite {

class DataSource final : public cv::instances::Instance,
                         public cv::backend::QueryDataHandler,
                         public cv::backend::CallResourceHandler,
                         public cv::backend::CheckHealthHandler,
                         public cv::backend::AdmissionHandler,
                         public cv::backend::ConversionHandler {
 public:
  // Builds the route table and its resource adapter around this object.
  DataSource(DatasourceInfo info, cv::log::Logger logger, Caps caps);
  DataSource(const DataSource&) = delete;
  DataSource& operator=(const DataSource&) = delete;

  // Fails, as a call, only for a request without queries; every other failure is a query's entry.
  cv::Result<cv::backend::QueryDataResponse> QueryData(
      const cv::Context& ctx, const cv::backend::QueryDataRequest& req) override;
  cv::Result<cv::backend::QueryDataResponse> RunQuery(const cv::Context& ctx,
                                                      const cv::backend::QueryDataRequest& req);
  cv::Status CallResource(const cv::Context& ctx, const cv::backend::CallResourceRequest& req,
                          cv::backend::CallResourceResponseSender& sender) override;
  // Never fails: every problem is a result with status ERROR.
  cv::Result<cv::backend::CheckHealthResult> CheckHealth(
      const cv::Context& ctx, const cv::backend::CheckHealthRequest& req) override;
  cv::Result<cv::backend::ValidationResponse> ValidateAdmission(
      const cv::Context& ctx, const cv::backend::AdmissionRequest& req) override;
  cv::Result<cv::backend::MutationResponse> MutateAdmission(
      const cv::Context& ctx, const cv::backend::AdmissionRequest& req) override;
  // Always "not implemented".
  cv::Result<cv::backend::ConversionResponse> ConvertObjects(
      const cv::Context& ctx, const cv::backend::ConversionRequest& req) override;

  const DatasourceInfo& info() const { return info_; }
  const cv::log::Logger& logger() const { return logger_; }
  const Caps& caps() const { return caps_; }

  // One frame per series of a render answer, in answer order; closes the body on every path.
  cv::Result<cv::data::Frames> ToDataFrames(const cv::Context& ctx, cv::httpclient::Response& resp,
                                            std::string_view ref_id) const;
  // The same for an answer already read; safe on any number of threads for one answer. An error
  // page is read only while `ctx` lasts.
  cv::Result<cv::data::Frames> FramesFromAnswer(const cv::Context& ctx, const RenderAnswer& answer,
                                                std::string_view ref_id) const;

 private:
  cv::Result<RenderAnswerPtr> fetchRender(const cv::Context& ctx,
                                          cv::httpclient::Request req) const;

  DatasourceInfo info_;
  cv::log::Logger logger_;
  Caps caps_;
  std::shared_ptr<cv::backend::CallResourceHandler> resource_handler_;
};

// The instance factory: client options from the settings (headers forwarded, basic
// authentication behind the contextual middleware), the client, the logger with
// logger=graphite, the caps and the route table. Fails with the settings' or the client's error.
cv::Result<cv::instances::InstancePtr> NewDatasource(
    const cv::Context& ctx, cv::backend::DataSourceInstanceSettings settings);

// Reads a render answer's body under `cap` bytes and closes it. A body over the cap is logged here,
// once per exchange, and both it and a failed read become the error a query reports. When `ctx`
// carries a RenderRefIdKey and the status is 2xx, the body is also parsed for that refId while it
// arrives (the answer's `early`).
RenderAnswer ReadRenderAnswer(const cv::Context& ctx, cv::httpclient::Response& resp, int64_t cap,
                              const cv::log::Logger& logger);

// The data response of a failed query: a non-2xx render answer keeps its status and source.
cv::backend::DataResponse DataResponseFromError(const cv::Error& err);

// The route table of the resource calls, for the data source it serves.
std::shared_ptr<cv::backend::httpadapter::HttpHandler> NewResourceMux(const DataSource& ds);

// A body as a log line may carry it: at most a few KiB, with a marker naming the full size.
std::string BodyForLog(std::string_view body);

}  // namespace graphite
