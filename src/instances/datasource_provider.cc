#include "instances/datasource_provider.h"

#include <fmt/format.h>

#include "config/corvane_cfg.h"
#include "config/tenant.h"
#include "metrics/plugin_metrics.h"
#include "metrics/series.h"

namespace cv::instances {
namespace {

Error noSettings() {
  return NewError("data source instance settings cannot be nil");
}

class instanceProvider final : public InstanceProvider {
 public:
  instanceProvider(InstanceFactoryFunc factory, metrics::Counter& instances_created,
                   log::Logger logger)
      : factory_(std::move(factory)),
        instances_created_(instances_created),
        logger_(std::move(logger)) {}

  Result<std::string> GetKey(const Context& ctx,
                             const backend::PluginContext& plugin_context) override {
    return DataSourceInstanceKey(ctx, plugin_context);
  }

  bool NeedsUpdate(const Context& ctx, const backend::PluginContext& plugin_context,
                   const CachedInstance& cached) override {
    const auto& current_settings = plugin_context.DataSourceInstanceSettings;
    const auto& cached_settings = cached.PluginContext.DataSourceInstanceSettings;
    // Only the update time counts: new JSON data under an unchanged time keeps the instance.
    const bool settings_changed =
        current_settings.has_value() != cached_settings.has_value() ||
        (current_settings && current_settings->Updated != cached_settings->Updated);
    const config::CorvaneCfg* current_cfg = plugin_context.CorvaneConfig.get();
    const config::CorvaneCfg* cached_cfg = cached.PluginContext.CorvaneConfig.get();
    const bool config_changed = !config::Equal(cached_cfg, current_cfg);
    if (!settings_changed && !config_changed) return false;

    const log::Logger logger = logger_.FromContext(ctx);
    const std::string key = DataSourceInstanceKey(ctx, plugin_context).value_or("");
    if (settings_changed) {
      logger.Debug("Datasource instance needs update: datasource settings changed", "key", key);
    }
    if (config_changed) {
      logger.Debug("Datasource instance needs update: config changed", "key", key, "diff",
                   config::Diff(current_cfg, cached_cfg));
    }
    return true;
  }

  Result<InstancePtr> NewInstance(const Context& ctx,
                                  const backend::PluginContext& plugin_context) override {
    if (!plugin_context.DataSourceInstanceSettings) return Unexpected(noSettings());
    instances_created_.Inc();
    logger_.FromContext(ctx).Debug("Datasource instance created", "key",
                                   DataSourceInstanceKey(ctx, plugin_context).value_or(""));
    return factory_(ctx, *plugin_context.DataSourceInstanceSettings);
  }

 private:
  const InstanceFactoryFunc factory_;
  metrics::Counter& instances_created_;
  const log::Logger logger_;
};

}  // namespace

Result<std::string> DataSourceInstanceKey(const Context& ctx,
                                          const backend::PluginContext& plugin_context) {
  if (!plugin_context.DataSourceInstanceSettings) return Unexpected(noSettings());
  return fmt::format("{}#{}#{}", plugin_context.DataSourceInstanceSettings->ID,
                     config::TenantFromContext(ctx),
                     config::ProxyHash(plugin_context.CorvaneConfig.get()));
}

std::shared_ptr<InstanceProvider> NewDataSourceInstanceProvider(InstanceFactoryFunc factory,
                                                                ProviderOptions options) {
  if (!factory) throw ProgrammingError("fn cannot be nil");
  metrics::Counter& created = options.instances_created != nullptr
                                  ? *options.instances_created
                                  : metrics::DatasourceInstancesTotal();
  return std::make_shared<instanceProvider>(std::move(factory), created, std::move(options.logger));
}

}  // namespace cv::instances
