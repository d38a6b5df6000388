// Pieces shared by the transport, the client and the middlewares.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace cv::httpclient::internal {

// A time limit of the HTTP machinery itself ("net/http: TLS handshake timeout", the client's
// time-out); counts as a time-out for error classification.
struct TimeoutError : ErrorKind {
  TimeoutError(std::string text, std::vector<Error> causes)
      : text(std::move(text)), causes(std::move(causes)) {}
  std::string text;
  std::vector<Error> causes;
  std::string Describe() const override { return text; }
  std::span<const Error> Causes() const override { return causes; }
  bool Timeout() const override { return true; }
};

// "GET" -> "Get", the operation name of a UrlError.
std::string OpName(std::string_view method);
Error WrapURL(std::string_view method, std::string_view url, Error cause);

}  // namespace cv::httpclient::internal
