// The client's own work over the real transport and a local server: redirects that leave the data
// source's host, passwords of the URL in errors and spans, and duration settings at their extremes.
#include "httpclient/client.h"

#include <deque>
#include <httplib.h>
#include <map>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "httpclient/middleware.h"
#include "httpclient/settings.h"
#include "support/matchers.h"
#include "support/test_servers.h"

namespace cv::httpclient {
namespace {

using namespace std::chrono_literals;
using cv::test::Succeeds;
using ::testing::HasSubstr;
using ::testing::Not;

// Answers on 127.0.0.1, which the client may also reach as "localhost": to it another host.
class Server {
 public:
  Server() {
    server_.Get("/land", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      landed_.push_back({req.get_header_value("Authorization"), req.get_header_value("X-Api-Key")});
      res.set_content("ok", "text/plain");
    });
    server_.Get("/to-localhost", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("http://localhost:" + std::to_string(port_) + "/land", 302);
    });
    server_.Get("/to-self", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/land", 302);
    });
    server_.Get("/loop", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/loop", 302);
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~Server() {
    server_.stop();
    thread_.join();
  }
  std::string url(std::string_view path, std::string_view userinfo = "") const {
    return "http://" + std::string(userinfo) + "127.0.0.1:" + std::to_string(port_) +
           std::string(path);
  }
  struct Landed {
    std::string authorization, api_key;
  };
  std::vector<Landed> landed() const {
    std::lock_guard lock(mu_);
    return landed_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<Landed> landed_;
};

Result<Response> get(Client& client, std::string url) {
  Request req;
  req.url = std::move(url);
  auto resp = client.Do(Context::Background(), std::move(req));
  if (resp) resp->body->Close();
  return resp;
}

// Basic authentication and configured headers are added again on every hop, but only on hops to
// the data source's own host.
TEST(Client, CredentialsStayWithTheDataSourcesHost) {
  Server server;
  Options opts;
  opts.BasicAuth = BasicAuthOptions{"user", "pass"};
  opts.Header.Set("X-Api-Key", "k3y");
  opts.ConfigureMiddleware = ConfigureBasicAuthAfterContextualMiddleware;
  auto client = New(opts);
  ASSERT_THAT(client, Succeeds());

  ASSERT_THAT(get(**client, server.url("/to-self")), Succeeds());
  ASSERT_THAT(get(**client, server.url("/to-localhost")), Succeeds());
  const auto landed = server.landed();
  ASSERT_EQ(landed.size(), 2u);
  EXPECT_EQ(landed[0].authorization, "Basic dXNlcjpwYXNz");
  EXPECT_EQ(landed[0].api_key, "k3y");
  EXPECT_EQ(landed[1].authorization, "") << "another host";
  EXPECT_EQ(landed[1].api_key, "");
}

// A recording tracer that keeps what the spans were given.
class SpanRecorder final : public Tracer {
 public:
  struct Span {
    std::map<std::string, std::string> attributes;
    std::vector<std::string> errors;
  };
  std::pair<std::unique_ptr<ClientSpan>, Context> StartClientSpan(const Context& ctx,
                                                                  std::string_view) override {
    std::lock_guard lock(mu);
    spans.emplace_back();
    return {std::make_unique<Recording>(spans.back()), ctx};
  }
  void Inject(const Context&, Header&) override {}
  std::mutex mu;
  std::deque<Span> spans;

 private:
  class Recording final : public ClientSpan {
   public:
    explicit Recording(Span& s) : s_(s) {}
    void SetAttribute(std::string_view key, std::string_view value) override {
      s_.attributes[std::string(key)] = std::string(value);
    }
    void SetAttribute(std::string_view, int64_t) override {}
    void SetError(std::string_view, const Error* err) override {
      if (err != nullptr) s_.errors.push_back(err->Text());
    }
    void AddEvent(std::string_view) override {}
    void End() override {}

   private:
    Span& s_;
  };
};

TEST(Client, PasswordsOfTheURLStayOutOfErrorsAndSpans) {
  Server server;
  auto tracer = std::make_shared<SpanRecorder>();
  Options options;
  options.Tracer = tracer;
  auto client = New(std::move(options));
  ASSERT_THAT(client, Succeeds());

  const std::string refused =
      "http://user:s3cret@127.0.0.1:" + std::to_string(test::freePort()) + "/render";
  struct Case {
    std::string url, shown;
  };
  const Case cases[] = {
      {refused, "Get \"http://user:***@127.0.0.1:"},
      {server.url("/loop", "user:s3cret@"), "stopped after 10 redirects"},
      {"http://user:s3cret@[::1/render", R"(invalid URL "http://user:***@[::1/render")"},
  };
  for (const Case& c : cases) {
    auto resp = get(**client, c.url);
    ASSERT_FALSE(resp) << c.url;
    EXPECT_THAT(resp.error().Text(), HasSubstr(c.shown));
    EXPECT_THAT(resp.error().Text(), HasSubstr("user:***@"));
    EXPECT_THAT(resp.error().Text(), Not(HasSubstr("s3cret")));
  }
  std::lock_guard lock(tracer->mu);
  ASSERT_FALSE(tracer->spans.empty());
  for (const auto& span : tracer->spans) {
    EXPECT_THAT(span.attributes.at("http.url"), Not(HasSubstr("s3cret")));
    for (const std::string& e : span.errors) EXPECT_THAT(e, Not(HasSubstr("s3cret")));
  }
  EXPECT_THAT(tracer->spans.front().errors, ::testing::Contains(HasSubstr("user:***@")));
}

// Duration settings far beyond any real limit saturate when read, so requests still run instead of
// getting a deadline that wrapped into the past.
TEST(Client, HugeDurationSettingsDoNotEndRequests) {
  Server server;
  auto settings = ParseHTTPSettings(
      R"({"timeout":1e10,"dialTimeout":1e10,"httpKeepAlive":1e10,"httpTLSHandshakeTimeout":1e300,
          "httpExpectContinueTimeout":1e10,"httpIdleConnTimeout":9223372036854775807})",
      std::nullopt);
  ASSERT_THAT(settings, Succeeds());
  auto client = New(HTTPClientOptions(*settings));
  ASSERT_THAT(client, Succeeds());
  EXPECT_THAT(get(**client, server.url("/land")), Succeeds());
  EXPECT_THAT(get(**client, server.url("/to-self")), Succeeds());
}

}  // namespace
}  // namespace cv::httpclient
