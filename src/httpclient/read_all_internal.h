// ReadAll's reading of a body into a string, in steps, for the readers built on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "httpclient/http.h"

namespace cv::httpclient::internal {

// One body read into `out` under ReadAll's rules: the cap, the size hint and the spare padding.
class InPlaceRead {
 public:
  InPlaceRead(std::string& out, size_t max_bytes, int64_t size_hint, size_t padding);

  // Reads straight into `out` until the body ends or the cap is passed (true), or until at least
  // `stop_after` bytes have arrived (false: the rest is for the caller to read).
  [[nodiscard]] Result<bool> Run(const Context& ctx, BodyReader& body,
                                 const ReadObserver& after_read, size_t stop_after);
  // The bytes the body may still bring before it is known to be too large.
  size_t Remaining() const { return hard_cap_ - total_; }
  // Adds bytes read elsewhere, keeping the padding spare.
  void Append(std::string_view bytes);
  // The cap's error (`out` then cut to the first max_bytes) or success, with the padding spare.
  [[nodiscard]] Status Finish();

 private:
  std::string& out_;
  size_t start_;
  size_t max_bytes_;
  size_t hard_cap_;
  size_t padding_;
  size_t want_;
  size_t total_ = 0;
};

}  // namespace cv::httpclient::internal
