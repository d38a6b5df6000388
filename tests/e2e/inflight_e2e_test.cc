// Identical render requests in flight at once, through the real executable: many callers of the
// same query are answered from one Graphite request, callers that differ in what Graphite would see
// are not, and the callers' cancellations reach Graphite only when nobody is left waiting.
#include <algorithm>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>

#include <grpcpp/client_context.h>
#include <gtest/gtest.h>

#include "graphite_e2e_support.h"
#include "slow_graphite.h"

namespace e2e {
namespace {

constexpr int kCallers = 16;
constexpr auto kGraphiteDelay = 300ms;
constexpr const char* kRender =
    R"([{"target":"web.requests","tags":{"name":"web.requests"},"datapoints":[[1.5,1700000000],[null,1700000010],[0.30000000000000004,1700000020]]}])";

// Concurrent data queries, each on its own gRPC call that the test may cancel.
class Callers {
 public:
  Callers(Plugin& plugin, const std::string& url, int n,
          const std::function<std::string(int)>& authorization = nullptr)
      : contexts_(n), answers_(n), statuses_(n) {
    for (int i = 0; i < n; ++i) {
      pluginv2::QueryDataRequest req;
      *req.mutable_plugincontext() = Plugin::Context(url);
      req.set_format(pluginv2::JSON);
      if (authorization) (*req.mutable_headers())["Authorization"] = authorization(i);
      auto* q = req.add_queries();
      q->set_refid("Q" + std::to_string(i));
      q->set_json(R"({"target":"web.requests"})");
      q->set_maxdatapoints(1000);
      q->set_intervalms(10000);
      q->mutable_timerange()->set_fromepochms(1700000000000);
      q->mutable_timerange()->set_toepochms(1700000030000);
      contexts_[i] = std::make_unique<grpc::ClientContext>();
      contexts_[i]->set_deadline(std::chrono::system_clock::now() + 30s);
      threads_.emplace_back([this, i, req, stub = pluginv2::Data::NewStub(plugin.channel())] {
        statuses_[i] = stub->QueryData(contexts_[i].get(), req, &answers_[i]);
      });
    }
  }
  ~Callers() { Join(); }

  void Cancel(int i) { contexts_[i]->TryCancel(); }
  void Join() {
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }
  const grpc::Status& status(int i) const { return statuses_[i]; }

  // Caller i got the render answer as frames under its own refId.
  void ExpectAnswered(int i) const {
    SCOPED_TRACE("caller " + std::to_string(i));
    ASSERT_TRUE(statuses_[i].ok()) << statuses_[i].error_message();
    const std::string ref_id = "Q" + std::to_string(i);
    ASSERT_EQ(answers_[i].responses().count(ref_id), 1u);
    const auto& r = answers_[i].responses().at(ref_id);
    ASSERT_TRUE(r.error().empty()) << r.error();
    ExpectFramesMatchRender(DecodeFrames(r), kRender, ref_id);
  }

 private:
  std::vector<std::unique_ptr<grpc::ClientContext>> contexts_;
  std::vector<pluginv2::QueryDataResponse> answers_;
  std::vector<grpc::Status> statuses_;
  std::vector<std::thread> threads_;
};

// The value of a series without labels, or of the sum of a family's series, in a collection answer.
double metricSum(const std::string& exposition, const std::string& name) {
  double sum = 0;
  const std::regex line("^" + name + R"((\{[^}]*\})? ([0-9.e+-]+)$)");
  std::istringstream in(exposition);
  for (std::string l; std::getline(in, l);) {
    std::smatch m;
    if (std::regex_match(l, m, line)) sum += std::stod(m[2]);
  }
  return sum;
}

class InflightE2E : public ::testing::Test {
 protected:
  void start(std::map<std::string, std::optional<std::string>> env = {}) {
    ASSERT_FALSE(graphite_.url().empty());
    plugin_ = Plugin::Start(CV_PLUGIN_EXE, std::move(env));
    ASSERT_NE(plugin_, nullptr);
  }

  SlowGraphite graphite_{kGraphiteDelay, kRender};
  std::unique_ptr<Plugin> plugin_;
};

TEST_F(InflightE2E, IdenticalQueriesAreAnsweredFromOneGraphiteRequest) {
  start();
  Callers callers(*plugin_, graphite_.url(), kCallers);
  callers.Join();
  for (int i = 0; i < kCallers; ++i) callers.ExpectAnswered(i);
  // Callers that reach the plugin after the first answer was delivered would need a second one.
  EXPECT_GE(graphite_.Requests(), 1);
  EXPECT_LE(graphite_.Requests(), 2);

  const std::string metrics = plugin_->CollectMetrics();
  EXPECT_EQ(metricSum(metrics, "plugins_graphite_shared_render_requests_total"),
            kCallers - graphite_.Requests());
  EXPECT_EQ(metricSum(metrics, "plugins_datasource_request_total"), graphite_.Requests());
}

TEST_F(InflightE2E, QueriesOfDifferentUsersAreNotShared) {
  start();
  Callers callers(*plugin_, graphite_.url(), kCallers,
                  [](int i) { return "Bearer user-" + std::to_string(i); });
  callers.Join();
  for (int i = 0; i < kCallers; ++i) callers.ExpectAnswered(i);
  EXPECT_EQ(graphite_.Requests(), kCallers);
  auto seen = graphite_.Authorizations();
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(std::unique(seen.begin(), seen.end()) - seen.begin(), kCallers);
  EXPECT_EQ(metricSum(plugin_->CollectMetrics(), "plugins_graphite_shared_render_requests_total"),
            0);
}

TEST_F(InflightE2E, TurnedOffEveryQuerySendsItsOwnRequest) {
  start({{"CV_PLUGIN_GRAPHITE_SHARE_INFLIGHT", "false"}});
  Callers callers(*plugin_, graphite_.url(), kCallers);
  callers.Join();
  for (int i = 0; i < kCallers; ++i) callers.ExpectAnswered(i);
  EXPECT_EQ(graphite_.Requests(), kCallers);
}

TEST_F(InflightE2E, ACancelledCallerLeavesTheOthersAnswered) {
  start();
  Callers callers(*plugin_, graphite_.url(), kCallers);
  std::this_thread::sleep_for(kGraphiteDelay / 3);  // all are waiting by now
  callers.Cancel(0);
  callers.Join();
  EXPECT_EQ(callers.status(0).error_code(), grpc::StatusCode::CANCELLED);
  for (int i = 1; i < kCallers; ++i) callers.ExpectAnswered(i);
  EXPECT_LE(graphite_.Requests(), 2);
  EXPECT_EQ(graphite_.HungUp(), 0);
}

TEST_F(InflightE2E, CancellingEveryCallerClosesTheGraphiteConnection) {
  start();
  Callers callers(*plugin_, graphite_.url(), kCallers);
  std::this_thread::sleep_for(kGraphiteDelay / 3);
  for (int i = 0; i < kCallers; ++i) callers.Cancel(i);
  callers.Join();
  for (int i = 0; i < kCallers; ++i)
    EXPECT_EQ(callers.status(i).error_code(), grpc::StatusCode::CANCELLED) << i;
  // Before Graphite's answer was due: the request was abandoned, not waited out.
  EXPECT_LE(graphite_.Requests(), 2);
  EXPECT_TRUE(graphite_.WaitForHangUps(graphite_.Requests(), kGraphiteDelay));
  EXPECT_EQ(graphite_.Answered(), 0);
}

}  // namespace
}  // namespace e2e
