// Hostile answers for the resource routes: the first byte picks the route, the rest is Graphite's
// answer. Any bytes must give a reply, never a crash or a sanitizer report. A reply is one JSON
// document (the function list excepted: it is passed through), it is UTF-8, and the reply of a
// route that re-encodes records stays within its bound of the answer's size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <simdjson.h>
#include <string>
#include <string_view>

#include "../graphite/fake_graphite.h"
#include "core/strings.h"

namespace {

struct Route {
  const char* path;
  const char* graphite_path;
  const char* request;
};

constexpr Route kRoutes[] = {
    {"/metrics/find", "/metrics/find", R"({"query":"a.*"})"},
    {"/metrics/expand", "/metrics/expand", R"({"query":"a.*"})"},
    {"/tags/autoComplete/tags", "/tags/autoComplete/tags", ""},
    {"/tags/autoComplete/values", "/tags/autoComplete/values", R"({"tag":"t"})"},
    {"/events", "/events/get_data", ""},
    {"/version", "/version", ""},
    {"/functions", "/functions", ""},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const Route& route = kRoutes[data[0] % std::size(kRoutes)];
  const std::string answer(reinterpret_cast<const char*>(data) + 1, size - 1);

  graphite::test::FakeGraphite g;
  g.answers[route.graphite_path] = graphite::test::Answer{200, answer};
  cv::backend::CallResourceRequest req;
  req.Path = route.path;
  req.URL = route.path;
  req.Body = route.request;
  req.Method = req.Body.empty() ? "GET" : "POST";
  int status = 0;
  std::string body;
  cv::backend::CallResourceResponseSenderFunc sender(
      [&](const cv::backend::CallResourceResponse& r) {
        if (status == 0) status = r.Status;
        body += r.Body;
        return cv::Ok();
      });
  if (!g.ds->CallResource(cv::Context::Background(), req, sender)) std::abort();
  if (status == 0) std::abort();

  const bool passed_through = status == 200 && std::string_view(route.path) == "/functions";
  if (passed_through) return 0;
  if (!cv::ValidUtf8(body)) std::abort();
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (parser.parse(body).get(root) != simdjson::SUCCESS) std::abort();
  if (status == 200 && std::string_view(route.path) != "/version" &&
      body.size() > 8 * answer.size() + (1 << 20))
    std::abort();
  return 0;
}
