/*
 * Turns environment variables into byte limits, treating two kinds of bad value differently: text
 * that is no positive int64 gives the fallback, and a number outside the range moves to the nearer
 * bound. LoadCaps calls CapFromEnv once for each field, so one bad variable leaves the other caps
 * unaffected.
 */
#include "graphite/caps.h"

#include <charconv>
#include <cstdlib>
#include <string>

namespace graphite {

int64_t CapFromEnv(std::string_view name, int64_t fallback, const cv::log::Logger& logger) {
  // getenv needs a terminated string, which a string_view does not promise.
  const std::string key(name);
  const char* raw = std::getenv(key.c_str());
  if (raw == nullptr || *raw == '\0') return fallback;
  const std::string_view text(raw);
  // An optional sign and decimal digits only; a negative number is as invalid as no number.
  std::string_view digits = text;
  bool negative = false;
  // from_chars takes no leading '+', so the sign is removed by hand. "-5" gives the fallback, not
  // the minimum.
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  int64_t value = 0;
  bool valid = !digits.empty() && !negative;
  for (char c : digits) valid = valid && c >= '0' && c <= '9';
  if (valid) {
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // Overflow counts as invalid: 9223372036854775808 gives the fallback, while
    // 9223372036854775807 parses and is clamped to 1 GiB below.
    valid = ec == std::errc() && end == digits.data() + digits.size() && value > 0;
  }
  if (!valid) {
    logger.Warn("Ignoring invalid graphite body-size cap; using default", "key", key, "value",
                std::string(text), "default", fallback);
    return fallback;
  }
  if (value < kMinCapBytes) {
    logger.Warn("Graphite body-size cap below safe minimum; clamping", "key", key, "configured",
                value, "min", kMinCapBytes);
    return kMinCapBytes;
  }
  if (value > kMaxCapBytes) {
    logger.Warn("Graphite body-size cap above safe maximum; clamping", "key", key, "configured",
                value, "max", kMaxCapBytes);
    return kMaxCapBytes;
  }
  return value;
}

Caps LoadCaps(const cv::log::Logger& logger) {
  Caps caps;
  caps.render_response_max_bytes =
      CapFromEnv("CV_PLUGIN_RENDER_RESPONSE_MAX_BYTES", kDefaultRenderResponseMaxBytes, logger);
  caps.resource_response_max_bytes =
      CapFromEnv("CV_PLUGIN_RESOURCE_RESPONSE_MAX_BYTES", kDefaultResourceResponseMaxBytes, logger);
  caps.resource_request_max_bytes =
      CapFromEnv("CV_PLUGIN_RESOURCE_REQUEST_MAX_BYTES", kDefaultResourceRequestMaxBytes, logger);
  return caps;
}

}  // namespace graphite
