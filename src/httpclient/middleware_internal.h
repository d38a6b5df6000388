// The link that every chain of this module ends in, just before the transport.
#pragma once

#include "httpclient/http.h"

namespace cv::httpclient::internal {

// `transport` with the password of the URL in its errors replaced by "***", so that no layer above
// (spans, captures, the caller's error texts and log lines) ever holds it.
[[nodiscard]] RoundTripperPtr WithRedactedURLErrors(RoundTripperPtr transport);

}  // namespace cv::httpclient::internal
