// The cache of data-source instances: one long-lived instance per cache key, built on the first
// call that needs it and replaced when the provider says it is outdated. The manager knows nothing
// about data sources; a provider supplies the key, the staleness test and the factory. All
// operations are called from many request threads at once; at most one instance is built at a time
// per key.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "backend/records.h"
#include "core/context.h"
#include "core/error.h"
#include "instances/clock.h"
#include "log/log.h"

namespace cv::metrics {
class Gauge;
}  // namespace cv::metrics

namespace cv::instances {

// The cached object. The manager looks into it only to find InstanceDisposer; the automatic manager
// looks for the handler capabilities. An instance class derives from Instance and from the
// capabilities it offers. Ownership is shared: a call may keep using an instance after it was
// replaced.
class Instance {
 public:
  virtual ~Instance() = default;
};

using InstancePtr = std::shared_ptr<Instance>;

// Optional capability: releases what the instance holds. Called once, when the instance leaves the
// cache (5 seconds after its replacement in the standard manager, at once in the TTL manager).
class InstanceDisposer {
 public:
  virtual ~InstanceDisposer() = default;
  virtual void Dispose() = 0;
};

struct CachedInstance {
  // A copy of the plugin context of the call that created the instance.
  backend::PluginContext PluginContext;
  InstancePtr instance;
};

// Keys are text: the data-source provider's key is text, and the TTL manager needs text anyway.
class InstanceProvider {
 public:
  virtual ~InstanceProvider() = default;
  virtual Result<std::string> GetKey(const Context& ctx,
                                     const backend::PluginContext& plugin_context) = 0;
  // May run twice in one Get: once without and once under the key's write lock.
  virtual bool NeedsUpdate(const Context& ctx, const backend::PluginContext& plugin_context,
                           const CachedInstance& cached) = 0;
  virtual Result<InstancePtr> NewInstance(const Context& ctx,
                                          const backend::PluginContext& plugin_context) = 0;
};

using InstanceCallbackFunc = std::function<void(const InstancePtr& instance)>;

class InstanceManager {
 public:
  virtual ~InstanceManager() = default;
  // The provider's GetKey or NewInstance error, unchanged.
  virtual Result<InstancePtr> Get(const Context& ctx,
                                  const backend::PluginContext& plugin_context) = 0;
  // Calls fn with the instance on success. Throws ProgrammingError "fn cannot be nil" for an empty
  // fn before anything else happens.
  virtual Status Do(const Context& ctx, const backend::PluginContext& plugin_context,
                    const InstanceCallbackFunc& fn) = 0;
};

struct ManagerOptions {
  // Between the replacement of an instance and its Dispose, so calls still using it can finish.
  std::chrono::nanoseconds dispose_delay = std::chrono::seconds(5);
  // The TTL manager: an entry expires this long after its last use...
  std::chrono::nanoseconds ttl = std::chrono::hours(1);
  // ...and expired entries that no call touches are removed this often.
  std::chrono::nanoseconds sweep_interval = std::chrono::hours(2);
  const Clock* clock = nullptr;  // nullptr: SystemClock(); must outlive the manager
  // Cached instances not yet given up; nullptr: the process-wide plugins_active_instances.
  metrics::Gauge* active_instances = nullptr;
  // Where "Evicted instance" and failed disposals are written.
  log::Logger logger = log::Default();
};

// The manager that chooses per call: calls whose host configuration enables the toggle
// "ttlPluginInstanceManager" go to a TTL manager (created on the first such call), all others to
// the standard manager. The two keep separate caches. Destroying the manager stops its background
// threads; disposals still pending then run at once. Throws ProgrammingError "provider cannot be
// nil".
[[nodiscard]] std::unique_ptr<InstanceManager> NewInstanceManager(
    std::shared_ptr<InstanceProvider> provider, ManagerOptions options = {});

// The two strategies on their own.
[[nodiscard]] std::unique_ptr<InstanceManager> NewStandardInstanceManager(
    std::shared_ptr<InstanceProvider> provider, ManagerOptions options = {});
[[nodiscard]] std::unique_ptr<InstanceManager> NewTTLInstanceManager(
    std::shared_ptr<InstanceProvider> provider, ManagerOptions options = {});

}  // namespace cv::instances
