// The error of a render answer with a non-2xx status: it carries Graphite's status code and the
// side at fault, and reads as its underlying error.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "core/error.h"
#include "errsource/errsource.h"

namespace graphite {

struct HttpStatusError : cv::ErrorKind {
  HttpStatusError(int status, cv::errsource::Source source, cv::Error err)
      : status(status), source(std::move(source)), err{std::move(err)} {}
  int status;
  cv::errsource::Source source;
  std::vector<cv::Error> err;  // exactly one
  std::string Describe() const override { return err[0].Text(); }
  std::span<const cv::Error> Causes() const override { return err; }
};

inline cv::Error NewHttpStatusError(int status, cv::Error err) {
  return cv::Error(std::make_shared<const HttpStatusError>(
      status, cv::errsource::ErrorSourceFromHTTPStatus(status), std::move(err)));
}

}  // namespace graphite
