// Panic recovery for gRPC calls: an exception escaping a call's handler becomes the failed call
// "panic triggered: <what>" (code UNKNOWN) after the error line "panic triggered", and the
// process keeps serving.
//
// Why a wrapper and not an interceptor: grpc++ 1.51 server interceptors run around the handler
// but never see an exception it throws (the generated method handler swallows it into a fixed
// "Unexpected error in RPC handling" status). So the catch must sit inside the handler: every
// service method body runs in RunRecovered. Interceptors (metrics, server spans) stay outside and
// observe the UNKNOWN status that recovery produced, which is the order the host expects.
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include <grpcpp/support/status.h>

namespace cv::rpc {

// Logs "panic triggered" with "error" (the value) and "stack", and returns the failed status.
grpc::Status PanicStatus(std::string_view panic_value, std::string_view stack);

// The stack of the calling thread, one frame a line. Called at the catch, so it shows the call's
// path down to the handler; the frames between the handler and the throw are already unwound.
std::string CurrentStackTrace();

// Text of a caught exception: what() for std::exception, a fixed text for anything else.
std::string PanicValue(std::exception_ptr panic);

// Runs `body` (returning grpc::Status) and turns any exception into the panic status.
template <class Body>
grpc::Status RunRecovered(Body&& body) noexcept {
  try {
    return std::forward<Body>(body)();
  } catch (...) {
    return PanicStatus(PanicValue(std::current_exception()), CurrentStackTrace());
  }
}

}  // namespace cv::rpc
