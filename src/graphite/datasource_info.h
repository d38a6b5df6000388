// Where and how a data source reaches Graphite. Immutable once built; shared by every call.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "httpclient/client.h"

namespace graphite {

class InflightRenders;

struct DatasourceInfo {
  cv::httpclient::ClientPtr HTTPClient;      // safe for concurrent use
  std::string URL;                           // the base of every Graphite request
  int64_t Id = 0;                            // only reported as the span attribute datasource_id
  std::shared_ptr<InflightRenders> Renders;  // null: every render request is sent
};

}  // namespace graphite
