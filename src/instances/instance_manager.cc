#include "instances/instance_manager.h"

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "config/corvane_cfg.h"
#include "config/feature_toggles.h"
#include "instances/background_internal.h"
#include "instances/locker.h"
#include "metrics/plugin_metrics.h"
#include "metrics/series.h"

namespace cv::instances {
namespace {

metrics::Gauge& gaugeOf(const ManagerOptions& options) {
  return options.active_instances != nullptr ? *options.active_instances
                                             : metrics::ActiveInstances();
}

const Clock& clockOf(const ManagerOptions& options) {
  return options.clock != nullptr ? *options.clock : SystemClock();
}

void requireProvider(const std::shared_ptr<InstanceProvider>& provider) {
  if (provider == nullptr) throw ProgrammingError("provider cannot be nil");
}

Status doWith(InstanceManager& manager, const Context& ctx,
              const backend::PluginContext& plugin_context, const InstanceCallbackFunc& fn) {
  if (!fn) throw ProgrammingError("fn cannot be nil");
  auto instance = manager.Get(ctx, plugin_context);
  if (!instance) return Unexpected(instance.error());
  fn(*instance);
  return Ok();
}

// A Dispose that throws runs on a background thread, where an escaping exception would end the
// process that serves every data source; it is reported and the other disposals go on.
void disposeGuarded(InstanceDisposer& disposer, std::string_view key, const log::Logger& logger) {
  try {
    disposer.Dispose();
  } catch (const std::exception& e) {
    logger.Error("Failed to dispose instance", "key", key, "error", std::string_view(e.what()));
  } catch (...) {
    logger.Error("Failed to dispose instance", "key", key, "error", "unknown exception");
  }
}

// Holds one key's lock for a scope.
template <void (Locker::*kLock)(std::string_view), void (Locker::*kUnlock)(std::string_view)>
class KeyGuard {
 public:
  KeyGuard(Locker& locker, std::string_view key) : locker_(locker), key_(key) {
    (locker_.*kLock)(key_);
  }
  ~KeyGuard() { (locker_.*kUnlock)(key_); }
  KeyGuard(const KeyGuard&) = delete;
  KeyGuard& operator=(const KeyGuard&) = delete;

 private:
  Locker& locker_;
  std::string_view key_;
};
using ReadGuard = KeyGuard<&Locker::RLock, &Locker::RUnlock>;
using WriteGuard = KeyGuard<&Locker::Lock, &Locker::Unlock>;

// What both strategies share: the provider, the gauge, the logger, the per-key locks and Do.
class managerBase : public InstanceManager {
 public:
  Status Do(const Context& ctx, const backend::PluginContext& plugin_context,
            const InstanceCallbackFunc& fn) override {
    return doWith(*this, ctx, plugin_context, fn);
  }

 protected:
  managerBase(std::shared_ptr<InstanceProvider> provider, const ManagerOptions& options)
      : provider_(std::move(provider)), gauge_(gaugeOf(options)), logger_(options.logger) {
    requireProvider(provider_);
  }

  const std::shared_ptr<InstanceProvider> provider_;
  metrics::Gauge& gauge_;
  const log::Logger logger_;
  Locker locker_;
};

// Entries live until they are replaced. A replaced instance is given up at once and disposed after
// the delay (the gauge drops then; at once for an instance without Dispose). The entry itself stays
// until the new instance is stored.
class standardManager final : public managerBase {
 public:
  standardManager(std::shared_ptr<InstanceProvider> provider, const ManagerOptions& options)
      : managerBase(std::move(provider), options),
        disposer_(options.dispose_delay, clockOf(options)) {}

  Result<InstancePtr> Get(const Context& ctx,
                          const backend::PluginContext& plugin_context) override {
    auto key = provider_->GetKey(ctx, plugin_context);
    if (!key) return Unexpected(key.error());

    std::shared_ptr<Entry> entry;
    {
      ReadGuard read(locker_, *key);
      entry = lookup(*key);
    }
    if (current(ctx, plugin_context, entry)) return entry->cached.instance;

    WriteGuard write(locker_, *key);
    entry = lookup(*key);
    if (current(ctx, plugin_context, entry)) return entry->cached.instance;
    // An entry whose replacement failed before was given up then; giving it up again would
    // dispose it twice and drop the gauge twice.
    if (entry != nullptr && !entry->given_up.exchange(true)) giveUp(*key, entry->cached.instance);

    auto instance = provider_->NewInstance(ctx, plugin_context);
    if (!instance) return Unexpected(instance.error());
    store(*key, std::make_shared<Entry>(plugin_context, *instance));
    gauge_.Inc();
    return *instance;
  }

 private:
  struct Entry {
    Entry(const backend::PluginContext& plugin_context, InstancePtr instance)
        : cached{plugin_context, std::move(instance)} {}
    const CachedInstance cached;
    // Set under the key's write lock when the instance is given up. A given-up entry is never
    // handed out again, even to a call whose settings match it: its disposal is already due.
    std::atomic<bool> given_up{false};
  };

  bool current(const Context& ctx, const backend::PluginContext& plugin_context,
               const std::shared_ptr<Entry>& entry) {
    return entry != nullptr && !entry->given_up.load() &&
           !provider_->NeedsUpdate(ctx, plugin_context, entry->cached);
  }

  std::shared_ptr<Entry> lookup(const std::string& key) {
    std::shared_lock lock(cache_mu_);
    auto it = cache_.find(key);
    return it != cache_.end() ? it->second : nullptr;
  }

  void store(const std::string& key, std::shared_ptr<Entry> entry) {
    std::unique_lock lock(cache_mu_);
    cache_.insert_or_assign(key, std::move(entry));
  }

  void giveUp(const std::string& key, const InstancePtr& instance) {
    auto disposer = std::dynamic_pointer_cast<InstanceDisposer>(instance);
    if (disposer == nullptr) {
      gauge_.Dec();
      return;
    }
    disposer_.Schedule([disposer = std::move(disposer), key, &gauge = gauge_, &logger = logger_] {
      disposeGuarded(*disposer, key, logger);
      gauge.Dec();
    });
  }

  std::shared_mutex cache_mu_;
  std::unordered_map<std::string, std::shared_ptr<Entry>> cache_;
  // Last member: destroyed first, so pending disposals run while everything they use is alive.
  internal::DelayedRunner disposer_;
};

// Entries also expire after a time without use. Replaced and expired instances are disposed at
// once.
class ttlManager final : public managerBase {
 public:
  ttlManager(std::shared_ptr<InstanceProvider> provider, const ManagerOptions& options)
      : managerBase(std::move(provider), options),
        cache_(options.ttl, options.sweep_interval, clockOf(options),
               [this](const std::string& key, const internal::ExpiringCache::Value& value) {
                 evicted(key, value);
               }) {}

  Result<InstancePtr> Get(const Context& ctx,
                          const backend::PluginContext& plugin_context) override {
    auto key = provider_->GetKey(ctx, plugin_context);
    if (!key) return Unexpected(key.error());

    // Common path without the key's lock. If the renewal fails, the entry was replaced or expired
    // meanwhile, and the locked path below finds out what is current.
    if (auto found = renewIfCurrent(ctx, plugin_context, *key)) return found;

    WriteGuard write(locker_, *key);
    if (auto found = renewIfCurrent(ctx, plugin_context, *key)) return found;
    cache_.Delete(*key);

    auto instance = provider_->NewInstance(ctx, plugin_context);
    if (!instance) return Unexpected(instance.error());
    cache_.Set(*key,
               std::make_shared<const CachedInstance>(CachedInstance{plugin_context, *instance}));
    gauge_.Inc();
    return *instance;
  }

 private:
  InstancePtr renewIfCurrent(const Context& ctx, const backend::PluginContext& plugin_context,
                             const std::string& key) {
    internal::ExpiringCache::Value entry = cache_.Get(key);
    if (entry == nullptr || provider_->NeedsUpdate(ctx, plugin_context, *entry)) return nullptr;
    if (!cache_.Touch(key, entry)) return nullptr;
    return entry->instance;
  }

  void evicted(const std::string& key, const internal::ExpiringCache::Value& value) {
    if (auto disposer = std::dynamic_pointer_cast<InstanceDisposer>(value->instance)) {
      disposeGuarded(*disposer, key, logger_);
    }
    logger_.Debug("Evicted instance", "key", key);
    gauge_.Dec();
  }

  internal::ExpiringCache cache_;
};

class managerWrapper final : public InstanceManager {
 public:
  managerWrapper(std::shared_ptr<InstanceProvider> provider, ManagerOptions options)
      : provider_(std::move(provider)),
        options_(options),
        standard_(std::make_unique<standardManager>(provider_, options_)) {}

  Result<InstancePtr> Get(const Context& ctx,
                          const backend::PluginContext& plugin_context) override {
    return choose(plugin_context).Get(ctx, plugin_context);
  }

  Status Do(const Context& ctx, const backend::PluginContext& plugin_context,
            const InstanceCallbackFunc& fn) override {
    return doWith(*this, ctx, plugin_context, fn);
  }

 private:
  InstanceManager& choose(const backend::PluginContext& plugin_context) {
    const auto& cfg = plugin_context.CorvaneConfig;
    if (cfg == nullptr || !cfg->FeatureToggles().IsEnabled(config::kTtlPluginInstanceManager)) {
      return *standard_;
    }
    std::call_once(ttl_once_, [this] { ttl_ = std::make_unique<ttlManager>(provider_, options_); });
    return *ttl_;
  }

  const std::shared_ptr<InstanceProvider> provider_;
  const ManagerOptions options_;
  std::unique_ptr<standardManager> standard_;
  std::once_flag ttl_once_;
  std::unique_ptr<ttlManager> ttl_;
};

}  // namespace

std::unique_ptr<InstanceManager> NewInstanceManager(std::shared_ptr<InstanceProvider> provider,
                                                    ManagerOptions options) {
  requireProvider(provider);
  return std::make_unique<managerWrapper>(std::move(provider), options);
}

std::unique_ptr<InstanceManager> NewStandardInstanceManager(
    std::shared_ptr<InstanceProvider> provider, ManagerOptions options) {
  return std::make_unique<standardManager>(std::move(provider), options);
}

std::unique_ptr<InstanceManager> NewTTLInstanceManager(std::shared_ptr<InstanceProvider> provider,
                                                       ManagerOptions options) {
  return std::make_unique<ttlManager>(std::move(provider), options);
}

}  // namespace cv::instances
