// The provider that ties a data source's factory to the instance manager: one instance per data
// source, tenant and proxy client key, rebuilt when the settings' update time or the host
// configuration changes. Stateless apart from its factory; safe for concurrent use.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "backend/records.h"
#include "core/context.h"
#include "core/error.h"
#include "instances/instance_manager.h"
#include "log/log.h"

namespace cv::metrics {
class Counter;
}  // namespace cv::metrics

namespace cv::instances {

// Builds the instance of one data source from a copy of its settings.
using InstanceFactoryFunc =
    std::function<Result<InstancePtr>(const Context& ctx, backend::DataSourceInstanceSettings)>;

// "<data source id>#<tenant>#<proxy hash>", for example "7##"; the tenant comes from the call
// context. Fails with "data source instance settings cannot be nil" for a call without settings.
Result<std::string> DataSourceInstanceKey(const Context& ctx,
                                          const backend::PluginContext& plugin_context);

struct ProviderOptions {
  // Counts calls of NewInstance; nullptr: the process-wide plugins_datasource_instances_total.
  metrics::Counter* instances_created = nullptr;
  // The debug lines go through this logger with the call's per-request attributes.
  log::Logger logger = log::Default();
};

// Throws ProgrammingError "fn cannot be nil" for an empty factory.
[[nodiscard]] std::shared_ptr<InstanceProvider> NewDataSourceInstanceProvider(
    InstanceFactoryFunc factory, ProviderOptions options = {});

}  // namespace cv::instances
