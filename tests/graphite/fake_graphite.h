// A data source whose HTTP client answers from a table instead of the network: each request is
// recorded, and the answer is chosen by the request's path.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "graphite/datasource.h"
#include "httpclient/client.h"
#include "log/log.h"

namespace graphite::test {

struct Answer {
  Answer() = default;
  Answer(int status, std::string body, std::map<std::string, std::string> headers = {})
      : status(status), body(std::move(body)), headers(std::move(headers)) {}
  // A transport failure instead of an answer.
  static Answer Failure(cv::Error err) {
    Answer a;
    a.error = std::move(err);
    return a;
  }

  int status = 200;
  std::string body;
  std::map<std::string, std::string> headers;
  std::optional<cv::Error> error;
};

class FakeGraphite {
 public:
  explicit FakeGraphite(Caps caps = {}, std::string url = "http://graphite.test") {
    auto transport = cv::httpclient::NewRoundTripperFunc(
        [this](const cv::Context&,
               cv::httpclient::Request req) -> cv::Result<cv::httpclient::Response> {
          std::lock_guard lock(mu_);
          requests.push_back(req);
          const std::string path = pathOf(req.url);
          auto it = answers.find(path);
          Answer a = it == answers.end() ? Answer{404, "not found"} : it->second;
          for (const auto& [needle, answer] : by_body)
            if (req.body.find(needle) != std::string::npos) a = answer;
          if (a.error) return cv::Unexpected(*a.error);
          cv::httpclient::Response resp;
          resp.status_code = a.status;
          resp.status = std::to_string(a.status) + (a.status == 200 ? " OK" : " Error");
          for (const auto& [k, v] : a.headers) resp.header.Set(k, v);
          resp.body = cv::httpclient::NewStringBody(a.body);
          return resp;
        });
    DatasourceInfo info;
    info.HTTPClient = std::make_shared<cv::httpclient::Client>(transport, std::chrono::seconds(5));
    info.URL = std::move(url);
    info.Id = 7;
    ds = std::make_shared<DataSource>(std::move(info), cv::log::NewLogger(log_sink), caps);
  }

  static std::string pathOf(const std::string& url) {
    size_t start = url.find("://");
    start = url.find('/', start == std::string::npos ? 0 : start + 3);
    if (start == std::string::npos) return "/";
    return url.substr(start, url.find('?', start) - start);
  }

  std::vector<std::string> LogLines() const { return log_sink.Lines(); }

  std::map<std::string, Answer> answers;  // by path, e.g. "/render"
  // Answers for requests whose body holds the text; they win over `answers`.
  std::vector<std::pair<std::string, Answer>> by_body;
  std::vector<cv::httpclient::Request> requests;
  cv::log::MemorySink log_sink;
  std::shared_ptr<DataSource> ds;

 private:
  std::mutex mu_;
};

}  // namespace graphite::test
