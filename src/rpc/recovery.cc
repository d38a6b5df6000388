#include "rpc/recovery.h"

#include <cstdlib>
#include <execinfo.h>

#include "log/log.h"

namespace cv::rpc {

grpc::Status PanicStatus(std::string_view panic_value, std::string_view stack) {
  log::Default().Error("panic triggered", {{"error", panic_value}, {"stack", stack}});
  return grpc::Status(grpc::StatusCode::UNKNOWN, "panic triggered: " + std::string(panic_value));
}

std::string CurrentStackTrace() {
  void* frames[64];
  int n = backtrace(frames, 64);
  char** symbols = backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n; ++i) {
    // A failed backtrace_symbols returns null; each frame then becomes "?", so the depth still
    // shows.
    out += symbols != nullptr ? symbols[i] : "?";
    out += '\n';
  }
  // One free is enough: the strings share the pointer array's allocation.
  std::free(symbols);
  return out;
}

std::string PanicValue(std::exception_ptr panic) {
  try {
    std::rethrow_exception(std::move(panic));
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace cv::rpc
