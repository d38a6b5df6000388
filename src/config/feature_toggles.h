// Feature toggles: a set of names switched on by the host. Two sets exist: the one that travels
// with each call in the host configuration (read through CorvaneCfg::FeatureToggles) and the
// process-wide one read from the environment at start. Both are immutable once built and may be
// shared between threads freely.
#pragma once

#include <set>
#include <string>
#include <string_view>

namespace cv::config {

// The key of the host configuration, and the environment variable, that list enabled toggles.
inline constexpr std::string_view kFeatureTogglesKey = "CV_INSTANCE_FEATURE_TOGGLES_ENABLE";

// Toggle names this plugin tests.
inline constexpr std::string_view kTtlPluginInstanceManager = "ttlPluginInstanceManager";
inline constexpr std::string_view kPluginsForceTls13 = "pluginsForceTls13";

class FeatureToggles {
 public:
  FeatureToggles() = default;
  explicit FeatureToggles(std::set<std::string, std::less<>> enabled)
      : enabled_(std::move(enabled)) {}

  // Names are compared exactly: " a" and "a" are different toggles.
  bool IsEnabled(std::string_view name) const { return enabled_.contains(name); }
  const std::set<std::string, std::less<>>& Enabled() const { return enabled_; }

 private:
  std::set<std::string, std::less<>> enabled_;
};

// Every comma-separated piece, untrimmed, becomes a name; "" gives the set holding the empty name.
FeatureToggles ParseFeatureToggles(std::string_view list);

// The process-wide set, read from the environment variable on first use (the entry point touches it
// at start). Nothing in this plugin decides per call on it; per-call decisions use the host
// configuration's toggles.
const FeatureToggles& ProcessFeatureToggles();

}  // namespace cv::config
