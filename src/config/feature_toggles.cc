/*
 * Turns a comma-separated list into a toggle set and builds the process-wide set through the same
 * parser.
 */
#include "config/feature_toggles.h"

#include <cstdlib>

#include "config/split_internal.h"

namespace cv::config {

FeatureToggles ParseFeatureToggles(std::string_view list) {
  std::set<std::string, std::less<>> enabled;
  for (std::string_view name : internal::SplitAll(list, ',')) enabled.emplace(name);
  return FeatureToggles(std::move(enabled));
}

const FeatureToggles& ProcessFeatureToggles() {
  // Initialised once, even under concurrent first calls; later environment changes go unseen.
  static const FeatureToggles toggles = [] {
    const char* value = std::getenv(std::string(kFeatureTogglesKey).c_str());
    return ParseFeatureToggles(value != nullptr ? value : "");
  }();
  return toggles;
}

}  // namespace cv::config
