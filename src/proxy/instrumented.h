// The dialer that the transport gets: it times every dial through the SOCKS5 dialer it wraps,
// records corvane_secure_socks_requests_duration{code, datasource, datasource_type}, logs failed
// dials, and marks their errors as the downstream side's. Safe for concurrent use.
#pragma once

#include <memory>
#include <string>

#include "log/log.h"
#include "metrics/vec.h"
#include "proxy/dialer.h"

namespace cv::proxy {

// The `code` label of a dial's outcome: "0" on success; for a network operation error (a NetError
// anywhere in the chain) the SOCKS reply it names ("1" to "8"), "eof_error", "io_timeout_error",
// "context_canceled_error", the number of an "unknown code: N" reply, or "socks_unknown_error";
// "dial_error" for any other error.
std::string DialCode(const Error* err);

class InstrumentedDialer final : public ContextDialer {
 public:
  // Records into `histogram` (labels code, datasource, datasource_type) and logs to `logger`.
  InstrumentedDialer(std::shared_ptr<ContextDialer> inner, std::string datasource_name,
                     std::string datasource_type, metrics::HistogramVec& histogram,
                     log::Logger logger);

  // A context that has already ended returns its error at once: no dial, no observation.
  Result<int> DialContext(const Context& ctx, std::string_view network,
                          std::string_view address) override;

  ContextDialer& Inner() const { return *inner_; }

 private:
  const std::shared_ptr<ContextDialer> inner_;
  const std::string datasource_name_;
  const std::string datasource_type_;
  metrics::HistogramVec& histogram_;
  const log::Logger logger_;
};

}  // namespace cv::proxy
