// Where and how a data source reaches Graphite. Immutable once built; shared by every call.
#pragma once

#include <cstdint>
#include <string>

#include "httpclient/client.h"

namespace graphite {

struct DatasourceInfo {
  cv::httpclient::ClientPtr HTTPClient;  // safe for concurrent use
  std::string URL;                       // the base of every Graphite request
  int64_t Id = 0;                        // only reported as the span attribute datasource_id
};

}  // namespace graphite
