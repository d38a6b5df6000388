#include "proxy/instrumented.h"

#include <chrono>
#include <string_view>

#include <re2/re2.h>

#include "errsource/errsource.h"

namespace cv::proxy {
namespace {

std::string codeOfOpError(std::string_view message) {
  // The SOCKS reply texts, in the order they are looked for.
  static constexpr std::pair<std::string_view, std::string_view> kReplies[] = {
      {"general SOCKS server failure", "1"}, {"connection not allowed by ruleset", "2"},
      {"network unreachable", "3"},          {"host unreachable", "4"},
      {"connection refused", "5"},           {"TTL expired", "6"},
      {"command not supported", "7"},        {"address type not supported", "8"},
  };
  for (const auto& [text, code] : kReplies) {
    if (message.find(text) != std::string_view::npos) return std::string(code);
  }
  // The suffixes are tried after the reply texts, so a message that holds a reply text gets that
  // digit whatever it ends with. "unexpected EOF" also counts as eof_error.
  if (message.ends_with("EOF")) return "eof_error";
  if (message.ends_with("i/o timeout")) return "io_timeout_error";
  if (message.ends_with("context canceled") || message.ends_with("operation was canceled"))
    return "context_canceled_error";
  // "unknown code: 9" gives the label "9". The pattern is compiled once, on first use.
  static const RE2 kUnknownCode(R"(unknown code: (\d+))");
  std::string number;
  if (RE2::PartialMatch(message, kUnknownCode, &number)) return number;
  return "socks_unknown_error";
}

}  // namespace

std::string DialCode(const Error* err) {
  if (err == nullptr) return "0";
  if (const NetError* op = As<NetError>(*err)) return codeOfOpError(op->Describe());
  return "dial_error";
}

InstrumentedDialer::InstrumentedDialer(std::shared_ptr<ContextDialer> inner,
                                       std::string datasource_name, std::string datasource_type,
                                       metrics::HistogramVec& histogram, log::Logger logger)
    : inner_(std::move(inner)),
      datasource_name_(std::move(datasource_name)),
      datasource_type_(std::move(datasource_type)),
      histogram_(histogram),
      logger_(std::move(logger)) {}

Result<int> InstrumentedDialer::DialContext(const Context& ctx, std::string_view network,
                                            std::string_view address) {
  if (ctx.Done()) {
    logger_.Debug("context cancelled or deadline exceeded, returning context error");
    return Unexpected(ctx.Err().error());
  }
  const auto start = std::chrono::steady_clock::now();
  Result<int> conn = inner_->DialContext(ctx, network, address);
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;

  const Error* err = conn ? nullptr : &conn.error();
  const std::string code = DialCode(err);
  if (err != nullptr) {
    if (const NetError* op = As<NetError>(*err)) {
      logger_.Error("received opErr from dialer", "network", network, "addr", address, "opErr",
                    op->Describe(), "code", code);
    } else {
      logger_.Error("received err from dialer", "network", network, "addr", address, "err", *err);
    }
  }
  histogram_.WithLabelValues({code, datasource_name_, datasource_type_}).Observe(elapsed.count());
  if (err != nullptr) return Unexpected(errsource::DownstreamError(*err));
  return conn;
}

}  // namespace cv::proxy
