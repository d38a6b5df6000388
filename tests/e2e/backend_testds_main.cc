// A test-only build of the data-source entry: the real framework (chain, instance manager,
// services, plugin mode) around a small data source whose answers show which instance served a
// call. Never installed, never shipped.
#include <atomic>
#include <string>

#include "app/datasource_manage.h"
#include "app/entry.h"
#include "backend/handler.h"
#include "data/field.h"
#include "data/frame.h"
#include "instances/instance_manager.h"

namespace {

using namespace cv;

std::atomic<int64_t> instances_built{0};

class TestDatasource final : public instances::Instance,
                             public backend::QueryDataHandler,
                             public backend::CheckHealthHandler,
                             public backend::CallResourceHandler {
 public:
  TestDatasource(int64_t number, backend::DataSourceInstanceSettings settings)
      : number_(number), settings_(std::move(settings)) {}

  // One frame per query: the instance number, the query's JSON and the data-source URL.
  Result<backend::QueryDataResponse> QueryData(const Context&,
                                               const backend::QueryDataRequest& req) override {
    backend::QueryDataResponse resp;
    auto& m = resp.responses.emplace();
    for (const backend::DataQuery& q : req.Queries) {
      auto frame = std::make_shared<data::Frame>("answer");
      frame->fields.push_back(data::NewField<int64_t>("instance", std::nullopt, {number_}));
      frame->fields.push_back(data::NewField<std::string>("query", std::nullopt, {q.JSON}));
      frame->fields.push_back(data::NewField<std::string>("url", std::nullopt, {settings_.URL}));
      m[q.RefID].frames = data::Frames{std::move(frame)};
    }
    return resp;
  }

  Result<backend::CheckHealthResult> CheckHealth(const Context&,
                                                 const backend::CheckHealthRequest&) override {
    return backend::CheckHealthResult{backend::HealthStatus::Ok,
                                      "instance " + std::to_string(number_), ""};
  }

  Status CallResource(const Context&, const backend::CallResourceRequest& req,
                      backend::CallResourceResponseSender& sender) override {
    return sender.Send({200, {{"Content-Type", {"text/plain"}}}, req.Method + " " + req.URL});
  }

 private:
  int64_t number_;
  backend::DataSourceInstanceSettings settings_;
};

// Settings whose JSON data holds "broken" cannot be built.
Result<instances::InstancePtr> newTestDatasource(const Context&,
                                                 backend::DataSourceInstanceSettings settings) {
  if (settings.JSONData.find("broken") != std::string::npos) {
    return Unexpected(NewError("invalid settings: the data source is broken"));
  }
  return std::make_shared<TestDatasource>(++instances_built, std::move(settings));
}

}  // namespace

int main(int argc, char** argv) {
  return app::RunEntry(argc, argv, [](const app::Flags& flags) {
    return app::ManageDatasource("graphite", newTestDatasource, {}, flags);
  });
}
