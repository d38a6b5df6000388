// The tenant a call belongs to, as the host names it in the call's gRPC metadata, and its place in
// the call context. The instance key and the tracing middleware read it from the context.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"

namespace cv::config {

// Metadata keys arrive in lower case on the wire, so "tenantID" is looked up as "tenantid".
inline constexpr std::string_view kTenantMetadataKey = "tenantid";

// The tenant named by the first value of the tenant key, or nothing when the key is absent or its
// first value is empty. `metadata` is any multimap whose keys and values have data() and size()
// (std::multimap<std::string, std::string>, or grpc's multimap of string_ref), so this module does
// not depend on grpc++. Values of one key keep the order in which they arrived.
template <class Multimap>
std::optional<std::string> TenantFromMetadata(const Multimap& metadata) {
  for (const auto& [key, value] : metadata) {
    if (std::string_view(key.data(), key.size()) != kTenantMetadataKey) continue;
    if (value.size() == 0) return std::nullopt;
    return std::string(value.data(), value.size());
  }
  return std::nullopt;
}

struct TenantKey {
  using Type = std::string;
};

[[nodiscard]] inline Context WithTenant(const Context& ctx, std::string tenant) {
  return ctx.WithValue<TenantKey>(std::move(tenant));
}

// Empty when the call carries no tenant.
inline std::string TenantFromContext(const Context& ctx) {
  const std::string* tenant = ctx.Value<TenantKey>();
  return tenant != nullptr ? *tenant : std::string();
}

}  // namespace cv::config
