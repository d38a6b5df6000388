// Graphite's requests follow the URL rules of the host's own client: the configured URL parses as
// the host parses it, and queries and bodies are form-encoded as that client encodes them.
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
