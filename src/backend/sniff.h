// Media-type detection from the first bytes of a body (the standard HTTP content sniffing: at most
// 512 bytes looked at; "application/octet-stream" when nothing matches).
#pragma once

#include <string>
#include <string_view>

namespace cv::backend {

std::string DetectContentType(std::string_view data);

}  // namespace cv::backend
