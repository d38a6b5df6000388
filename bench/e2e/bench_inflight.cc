// Graphite requests per 100 identical concurrent queries through the real plugin, with sharing of
// requests in flight on and off, against a Graphite stand-in that answers after 50 ms; and the
// time until the last of the 100 is answered. Prints each round and SUMMARY lines.
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include <grpcpp/client_context.h>

#include "plugin_process.h"
#include "pluginv2/backend.grpc.pb.h"
#include "rpc/handshake.h"
#include "slow_graphite.h"

namespace {

using namespace std::chrono_literals;

constexpr int kQueries = 100;
constexpr int kRounds = 3;
constexpr const char* kRender =
    R"([{"target":"web.requests","datapoints":[[1.5,1700000000],[null,1700000010],[2.25,1700000020]]}])";

struct Round {
  int graphite_requests = 0;
  int failed = 0;
  double last_answer_ms = 0;
};

Round runRound(const std::string& executable, bool share) {
  Round r;
  e2e::SlowGraphite graphite(50ms, kRender);
  cvhost::LaunchOptions o;
  o.executable = executable;
  o.env[std::string(cv::rpc::kMagicCookieKey)] = std::string(cv::rpc::kMagicCookieValue);
  o.env["PLUGIN_PROTOCOL_VERSIONS"] = "2";
  o.env["CV_PLUGIN_GRAPHITE_SHARE_INFLIGHT"] = share ? "true" : "false";
  auto plugin = cvhost::PluginProcess::Start(std::move(o));
  if (!plugin) {
    std::fprintf(stderr, "start: %s\n", plugin.error().Text().c_str());
    std::exit(1);
  }
  auto handshake = (*plugin)->ReadHandshake();
  auto channel =
      handshake ? (*plugin)->Connect(*handshake)
                : cv::Result<std::shared_ptr<grpc::Channel>>(cv::Unexpected(handshake.error()));
  if (!channel) {
    std::fprintf(stderr, "connect: %s\n", channel.error().Text().c_str());
    std::exit(1);
  }
  pluginv2::QueryDataRequest req;
  auto* pc = req.mutable_plugincontext();
  pc->set_orgid(1);
  pc->set_pluginid("graphite");
  auto* ds = pc->mutable_datasourceinstancesettings();
  ds->set_id(1);
  ds->set_uid("bench");
  ds->set_url(graphite.url());
  ds->set_jsondata("{}");
  ds->set_lastupdatedms(1);
  auto* q = req.add_queries();
  q->set_refid("A");
  q->set_json(R"({"target":"web.requests"})");
  q->set_maxdatapoints(1000);
  q->mutable_timerange()->set_fromepochms(1700000000000);
  q->mutable_timerange()->set_toepochms(1700000030000);

  // The instance is built by a first query of its own, so that every round measures only sharing.
  {
    grpc::ClientContext ctx;
    pluginv2::QueryDataResponse resp;
    pluginv2::Data::NewStub(*channel)->QueryData(&ctx, req, &resp);
  }
  const int before = graphite.Requests();
  std::vector<std::thread> callers;
  std::atomic<int> failed{0};
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kQueries; ++i) {
    callers.emplace_back([&] {
      grpc::ClientContext ctx;
      ctx.set_deadline(std::chrono::system_clock::now() + 30s);
      pluginv2::QueryDataResponse resp;
      grpc::Status st = pluginv2::Data::NewStub(*channel)->QueryData(&ctx, req, &resp);
      if (!st.ok() || resp.responses().at("A").error() != "") ++failed;
    });
  }
  for (auto& t : callers) t.join();
  r.last_answer_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  r.graphite_requests = graphite.Requests() - before;
  r.failed = failed;
  return r;
}

}  // namespace

int main() {
  const std::string executable = CV_PLUGIN_EXE;
  double requests[2] = {0, 0};
  for (int round = 0; round < kRounds; ++round) {
    for (bool share : {true, false}) {
      const Round r = runRound(executable, share);
      std::printf(
          "round %d, sharing %s: %d Graphite requests for %d identical concurrent queries, "
          "last answered after %.1f ms, %d failed\n",
          round + 1, share ? "on " : "off", r.graphite_requests, kQueries, r.last_answer_ms,
          r.failed);
      requests[share ? 0 : 1] += r.graphite_requests;
      if (r.failed != 0) return 1;
    }
  }
  std::printf("SUMMARY inflight_graphite_requests_per_100_on %.1f requests -\n",
              requests[0] / kRounds);
  std::printf("SUMMARY inflight_graphite_requests_per_100_off %.1f requests -\n",
              requests[1] / kRounds);
  return 0;
}
