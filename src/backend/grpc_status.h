// gRPC status errors that handlers return as the call's failure; the adapters hand their code and
// message to the host unchanged.
#pragma once

#include <string>

#include "core/error.h"

namespace cv::backend {

inline constexpr int kGrpcCodeUnknown = 2;
inline constexpr int kGrpcCodeUnimplemented = 12;

[[nodiscard]] Error GrpcStatus(int code, std::string message, std::string details = {});

// The answer of an instance that does not offer an operation: code 12, "unimplemented".
[[nodiscard]] Error Unimplemented();

}  // namespace cv::backend
