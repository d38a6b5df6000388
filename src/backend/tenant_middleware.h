// Moves the tenant that the host names in the call's gRPC metadata into the call's context, where
// the instance key and the spans read it.
#pragma once

#include <memory>

#include "backend/handler.h"

namespace cv::backend {

// Every operation but chunked data queries; a call without a tenant passes unchanged.
std::shared_ptr<HandlerMiddleware> NewTenantIDMiddleware();

}  // namespace cv::backend
