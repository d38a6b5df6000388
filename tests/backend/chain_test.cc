#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backend/call_context.h"
#include "backend/grpc_status.h"
#include "backend/middleware_handler.h"
#include "backend/middleware_util.h"
#include "backend/tenant_middleware.h"
#include "config/corvane_cfg.h"
#include "config/tenant.h"
#include "fake_handler.h"
#include "support/matchers.h"

namespace cv::backend {
namespace {

using test::FailsWith;
using test::Succeeds;
using ::testing::ElementsAre;

// Records its name on the way in and on the way out of every operation.
class Recorder final : public UniformMiddleware<Recorder> {
 public:
  Recorder(std::shared_ptr<Handler> next, std::string name, std::vector<std::string>& seen)
      : UniformMiddleware(std::move(next)), name_(std::move(name)), seen_(seen) {}

  // Runs for whichever operation passes through, hence the template. call(ctx) goes on to the
  // inner layers and returns when they are done, so the second mark lands after theirs; the result
  // is held meanwhile and passed on unchanged.
  template <class Req, class Call>
  auto around(const Context& ctx, const Req&, const Call& call) {
    seen_.push_back(name_ + ">");
    auto result = call(ctx);
    seen_.push_back("<" + name_);
    return result;
  }

 private:
  std::string name_;
  std::vector<std::string>& seen_;
};

std::shared_ptr<HandlerMiddleware> recorder(std::string name, std::vector<std::string>& seen) {
  // seen is held by reference, so the vector has to outlive the middleware and the handlers made
  // from it. name is copied, as each handler made here needs its own.
  return HandlerMiddlewareFunc([name, &seen](std::shared_ptr<Handler> next) {
    return std::shared_ptr<Handler>(std::make_shared<Recorder>(std::move(next), name, seen));
  });
}

// Verifies that the first middleware of the list is outermost and the answer leaves in reverse.
TEST(HandlerChain, RunsFirstMiddlewareOutermost) {
  std::vector<std::string> seen;
  auto final_handler = std::make_shared<testing::FakeHandler>();
  final_handler->on_call = [&](const Context&) {
    seen.push_back("handler");
  };
  auto chain = HandlerFromMiddlewares(
      final_handler, {recorder("A", seen), recorder("B", seen), recorder("C", seen)});
  ASSERT_THAT(chain, Succeeds());
  ASSERT_THAT((*chain)->CheckHealth(Context::Background(), {}), Succeeds());
  EXPECT_THAT(seen, ElementsAre("A>", "B>", "C>", "handler", "<C", "<B", "<A"));
}

TEST(HandlerChain, NeedsAFinalHandler) {
  EXPECT_THAT(HandlerFromMiddlewares(nullptr, {}), FailsWith("finalHandler cannot be nil"));
}

// Verifies the values every call carries past the outermost layer, per operation.
TEST(MiddlewareHandler, PutsCallValuesIntoContext) {
  auto final_handler = std::make_shared<testing::FakeHandler>();
  Context seen = Context::Background();
  final_handler->on_call = [&](const Context& ctx) {
    seen = ctx;
  };
  auto chain = *HandlerFromMiddlewares(final_handler, {});

  PluginContext pc;
  pc.OrgID = 3;
  pc.PluginID = "graphite";
  pc.User = User{"admin", "Admin", "a@example.com", "Admin"};
  pc.CorvaneConfig = config::NewCorvaneCfg({{"CV_APP_URL", "http://host"}});
  pc.UserAgent = UserAgent{"10.1.0", "linux", "amd64", false};

  QueryDataRequest q;
  q.PluginContext = pc;
  ASSERT_THAT(chain->QueryData(Context::Background(), q), Succeeds());
  EXPECT_EQ(EndpointFromContext(seen), kEndpointQueryData);
  ASSERT_NE(PluginContextFromContext(seen), nullptr);
  EXPECT_EQ(PluginContextFromContext(seen)->OrgID, 3);
  ASSERT_NE(UserFromContext(seen), nullptr);
  EXPECT_EQ(UserFromContext(seen)->Login, "admin");
  EXPECT_EQ(UserAgentFromContext(seen).String(), "Corvane/10.1.0 (linux; amd64)");
  EXPECT_EQ(config::CorvaneConfigFromContext(seen)->Get("CV_APP_URL"), "http://host");
  EXPECT_EQ(ErrorSourceFromContext(seen), errsource::Source::Plugin());
  EXPECT_THAT(WithDownstreamErrorSource(seen), Succeeds());
  EXPECT_EQ(ErrorSourceFromContext(seen), errsource::Source::Downstream());

  // A call without user and user agent: no user, and the default user agent.
  CallResourceRequest r;
  CallResourceResponseSenderFunc sender([](const CallResourceResponse&) { return Ok(); });
  ASSERT_THAT(chain->CallResource(Context::Background(), r, sender), Succeeds());
  EXPECT_EQ(EndpointFromContext(seen), kEndpointCallResource);
  EXPECT_EQ(UserFromContext(seen), nullptr);
  EXPECT_TRUE(UserAgentFromContext(seen).Unknown);
  EXPECT_EQ(UserAgentFromContext(seen).String(), "Corvane/0.0.0 (unknown; unknown)");
  EXPECT_EQ(ErrorSourceFromContext(seen), errsource::Source::Plugin()) << "a new cell per call";

  ASSERT_THAT(chain->SubscribeStream(Context::Background(), {}), Succeeds());
  EXPECT_EQ(EndpointFromContext(seen).String(), "subscribeStream");
  ASSERT_THAT(chain->MutateAdmission(Context::Background(), {}), Succeeds());
  EXPECT_EQ(EndpointFromContext(seen).String(), "mutateAdmission");
}

TEST(CallContext, ErrorSourceWithoutCell) {
  EXPECT_EQ(ErrorSourceFromContext(Context::Background()), errsource::Source::Plugin());
  EXPECT_THAT(WithDownstreamErrorSource(Context::Background()),
              FailsWith("the provided context does not have a status source"));
}

TEST(Handlers, AbsentCapabilityAnswersUnimplemented) {
  Handlers handlers;
  auto health = handlers.CheckHealth(Context::Background(), {});
  ASSERT_FALSE(health.has_value());
  // The failure has to be a typed status error carrying the gRPC code, not merely some error.
  const auto* st = As<GrpcStatusError>(health.error());
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(st->code, kGrpcCodeUnimplemented);

  auto fake = std::make_shared<testing::FakeHandler>();
  // Setting this one capability is enough for its operation to work; the others stay absent.
  handlers.CheckHealthHandler = fake;
  EXPECT_THAT(handlers.CheckHealth(Context::Background(), {}), Succeeds());
}

TEST(TenantMiddleware, MovesTenantFromMetadataIntoContext) {
  struct Case {
    IncomingMetadata metadata;
    std::string want;
  };
  const Case cases[] = {
      {{{"tenantid", "t-1"}, {"tenantid", "t-2"}}, "t-1"},
      {{{"tenantid", ""}, {"tenantid", "t-2"}}, ""},  // an empty first value names no tenant
      {{{"other", "x"}}, ""},
  };
  for (const Case& c : cases) {
    auto fake = std::make_shared<testing::FakeHandler>();
    std::string tenant = "unset";
    fake->on_call = [&](const Context& ctx) {
      tenant = config::TenantFromContext(ctx);
    };
    auto chain = *HandlerFromMiddlewares(fake, {NewTenantIDMiddleware()});
    ASSERT_THAT(chain->CheckHealth(WithIncomingMetadata(Context::Background(), c.metadata), {}),
                Succeeds());
    EXPECT_EQ(tenant, c.want) << c.want;
  }
}

}  // namespace
}  // namespace cv::backend
