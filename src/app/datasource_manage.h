// The entry point of a data-source plugin: one instance per data source built by the given
// factory, cached by the instance manager and reached through the automatic instance manager for
// data queries, chunked data queries, health checks, resource calls and streams.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app/flags.h"
#include "app/serve_opts.h"
#include "instances/datasource_provider.h"

namespace cv::app {

struct ManageOptions {
  rpc::GrpcSettings GRPCSettings;
  std::shared_ptr<backend::AdmissionHandler> AdmissionHandler;
  std::shared_ptr<backend::ConversionHandler> ConversionHandler;
  std::shared_ptr<backend::QueryConversionHandler> QueryConversionHandler;
};

// The serving options of the data-source entry around `factory` (throws ProgrammingError
// "fn cannot be nil" for an empty factory).
ServeOpts DatasourceServeOpts(instances::InstanceFactoryFunc factory, const ManageOptions& options);

// Serves the data source until the host calls Shutdown.
Status ManageDatasource(const std::string& plugin_id, instances::InstanceFactoryFunc factory,
                        const ManageOptions& options, const Flags& flags);

}  // namespace cv::app
