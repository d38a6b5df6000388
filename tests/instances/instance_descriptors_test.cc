// Instances that hold an HTTP client, as data-source instances do: what a replaced instance held
// is given back once the manager lets it go.
#include <gtest/gtest.h>

#include "httpclient/client.h"
#include "instances/fake_provider.h"
#include "instances/instance_manager.h"
#include "metrics/series.h"
#include "support/child_http_server.h"

namespace cv::instances {
namespace {

using namespace std::chrono_literals;

struct ClientInstance : Instance {
  httpclient::ClientPtr client;
};

// The data source's settings version decides staleness, as in the fake provider; each instance
// gets a client of its own with the default (90 s) idle time-out.
class ClientProvider final : public InstanceProvider {
 public:
  Result<std::string> GetKey(const Context&, const backend::PluginContext& pc) override {
    return std::to_string(pc.DataSourceInstanceSettings->ID);
  }
  bool NeedsUpdate(const Context&, const backend::PluginContext& pc,
                   const CachedInstance& cached) override {
    return test::FakeProvider::versionOf(pc) > test::FakeProvider::versionOf(cached.PluginContext);
  }
  Result<InstancePtr> NewInstance(const Context&, const backend::PluginContext&) override {
    httpclient::Options o;
    o.Middlewares.emplace();  // no middlewares at all: the client's own descriptors only
    auto client = httpclient::New(std::move(o));
    if (!client) return Unexpected(client.error());
    auto instance = std::make_shared<ClientInstance>();
    instance->client = *client;
    return instance;
  }
};

Status fetchWith(const InstancePtr& instance, const std::string& url) {
  httpclient::Request req;
  req.url = url;
  auto resp =
      static_cast<ClientInstance&>(*instance).client->Do(Context::Background(), std::move(req));
  if (!resp) return Unexpected(resp.error());
  std::string body;
  Status st =
      httpclient::ReadAll(Context::Background(), *resp->body, body, 1 << 20, resp->content_length);
  resp->body->Close();
  return st;
}

// Verifies that replacing an instance gives back the descriptors of its pooled connections as soon
// as no call holds it any more, in both managers.
TEST(InstanceResources, AReplacedInstanceReleasesItsDescriptors) {
  cv::test::ChildHttpServer server;
  for (const bool ttl : {false, true}) {
    metrics::Gauge gauge;
    ManagerOptions options;
    options.active_instances = &gauge;
    auto provider = std::make_shared<ClientProvider>();
    auto manager = ttl ? NewTTLInstanceManager(provider, options)
                       : NewStandardInstanceManager(provider, options);
    const Context ctx = Context::Background();

    auto first = manager->Get(ctx, test::pluginContext(1, 1));
    ASSERT_TRUE(first);
    ASSERT_TRUE(fetchWith(*first, server.url()));  // what outlives any one client is made here
    first->reset();
    const int with_one = cv::test::OpenDescriptors();
    auto second = manager->Get(ctx, test::pluginContext(2, 1));
    ASSERT_TRUE(second);
    ASSERT_TRUE(fetchWith(*second, server.url()));
    second->reset();
    EXPECT_EQ(cv::test::OpenDescriptors(), with_one + 1) << (ttl ? "ttl" : "standard");

    auto replaced = manager->Get(ctx, test::pluginContext(2, 2));
    ASSERT_TRUE(replaced);
    EXPECT_EQ(cv::test::OpenDescriptors(), with_one) << (ttl ? "ttl" : "standard");
  }
}

}  // namespace
}  // namespace cv::instances
