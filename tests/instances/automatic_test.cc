#include "instances/automatic.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backend/grpc_status.h"
#include "data/data_response.h"
#include "errsource/errsource.h"
#include "support/matchers.h"

namespace cv::instances {
namespace {

using cv::test::FailsWith;
using ::testing::ElementsAre;
using ::testing::Key;

const Context kCtx = Context::Background();

// Hands out a fixed instance, or fails with a fixed error.
class FixedManager final : public InstanceManager {
 public:
  explicit FixedManager(Result<InstancePtr> answer) : answer_(std::move(answer)) {}
  Result<InstancePtr> Get(const Context&, const backend::PluginContext&) override {
    return answer_;
  }
  Status Do(const Context&, const backend::PluginContext&, const InstanceCallbackFunc&) override {
    return Ok();
  }

 private:
  Result<InstancePtr> answer_;
};

// Offers data queries and health checks only, as the Graphite data source does.
struct QueryingInstance final : Instance, backend::QueryDataHandler, backend::CheckHealthHandler {
  Result<backend::QueryDataResponse> QueryData(const Context&,
                                               const backend::QueryDataRequest& req) override {
    backend::QueryDataResponse response;
    response.responses.emplace();
    for (const auto& q : req.Queries) (*response.responses)[q.RefID].status = 200;
    return response;
  }
  Result<backend::CheckHealthResult> CheckHealth(const Context&,
                                                 const backend::CheckHealthRequest&) override {
    return backend::CheckHealthResult{backend::HealthStatus::Ok, "fine", {}};
  }
};

backend::QueryDataRequest queries(std::vector<std::string> ref_ids) {
  backend::QueryDataRequest req;
  for (auto& id : ref_ids) {
    backend::DataQuery query;
    query.RefID = id;
    req.Queries.push_back(query);
  }
  return req;
}

Manager managerFailingWith(Error err) {
  return Manager(std::make_shared<FixedManager>(Unexpected(std::move(err))));
}

TEST(AutomaticManager, ForwardsToTheInstanceOrAnswersUnimplemented) {
  Manager manager(std::make_shared<FixedManager>(std::make_shared<QueryingInstance>()));
  auto answer = manager.QueryData(kCtx, queries({"A", "B"}));
  ASSERT_TRUE(answer.has_value());
  EXPECT_THAT(*answer->responses, ElementsAre(Key("A"), Key("B")));
  EXPECT_EQ(manager.CheckHealth(kCtx, {})->Message, "fine");

  auto subscribe = manager.SubscribeStream(kCtx, {});
  ASSERT_FALSE(subscribe.has_value());
  const auto* grpc = As<GrpcStatusError>(subscribe.error());
  ASSERT_NE(grpc, nullptr);
  EXPECT_EQ(grpc->code, 12);
  EXPECT_EQ(grpc->message, "unimplemented");

  backend::CallResourceResponseSenderFunc sender(
      [](const backend::CallResourceResponse&) { return Ok(); });
  auto resource = manager.CallResource(kCtx, {}, sender);
  ASSERT_FALSE(resource.has_value());
  ASSERT_NE(As<GrpcStatusError>(resource.error()), nullptr);
  EXPECT_EQ(As<GrpcStatusError>(resource.error())->code, 12);
}

TEST(AutomaticManager, FailedHealthCheckLookupIsAnErrorResult) {
  Manager manager = managerFailingWith(NewError("invalid URL \"::\""));
  auto result = manager.CheckHealth(kCtx, {});
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->Status, backend::HealthStatus::Error);
  EXPECT_EQ(result->Message, "invalid URL \"::\"");
}

TEST(AutomaticManager, FailedQueryLookupAnswersTheFirstQueryOnlyWhenTheErrorHasASource) {
  const Error downstream = errsource::DownstreamError(NewError("graphite unreachable"));
  auto answer =
      managerFailingWith(Wrap("build: ", downstream)).QueryData(kCtx, queries({"A", "B", "C"}));
  ASSERT_TRUE(answer.has_value());
  ASSERT_THAT(*answer->responses, ElementsAre(Key("A")));
  const backend::DataResponse& a = answer->responses->at("A");
  ASSERT_TRUE(a.error.has_value());
  EXPECT_EQ(a.error->Text(), "build: graphite unreachable");
  EXPECT_EQ(a.error_source, "downstream");

  EXPECT_THAT(managerFailingWith(downstream).QueryData(kCtx, queries({})),
              FailsWith("graphite unreachable"));
  EXPECT_THAT(managerFailingWith(NewError("plain")).QueryData(kCtx, queries({"A"})),
              FailsWith("plain"));
}

TEST(AutomaticManager, OtherOperationsReturnTheLookupError) {
  Manager manager = managerFailingWith(NewError("data source instance settings cannot be nil"));
  backend::CallResourceResponseSenderFunc sender(
      [](const backend::CallResourceResponse&) { return Ok(); });
  EXPECT_THAT(manager.CallResource(kCtx, {}, sender),
              FailsWith("data source instance settings cannot be nil"));
  EXPECT_THAT(manager.PublishStream(kCtx, {}),
              FailsWith("data source instance settings cannot be nil"));
}

}  // namespace
}  // namespace cv::instances
