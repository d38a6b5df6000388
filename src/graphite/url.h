// The URL names the requests to Graphite are built with. The configured URL is parsed as the
// host's URLs are, and queries and bodies are form-encoded as the host's own client encodes them.
#pragma once

#include "core/url.h"

namespace graphite {

using cv::url::CleanPath;
using cv::url::EncodeValues;
using cv::url::JoinPath;
using cv::url::ParseQuery;
using cv::url::ParseURL;
using cv::url::Values;

}  // namespace graphite
