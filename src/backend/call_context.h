// The values that the outermost layer puts into every call's context before any middleware runs:
// the error-source cell, the endpoint, the plugin context, the user and the host's user agent (the
// host configuration goes under the config module's own key). All are read-only after they are put,
// except the error-source cell, which the innermost middleware may switch to "downstream" and the
// outer ones read after the inner call returned, on the same thread of control.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "backend/records.h"
#include "core/context.h"
#include "core/error.h"
#include "errsource/errsource.h"

namespace cv::backend {

// The operation of a call.
class Endpoint {
 public:
  Endpoint() = default;
  explicit Endpoint(std::string value) : value_(std::move(value)) {}
  bool IsEmpty() const { return value_.empty(); }
  const std::string& String() const { return value_; }
  bool operator==(const Endpoint&) const = default;

 private:
  std::string value_;
};

inline const Endpoint kEndpointQueryData{"queryData"};
inline const Endpoint kEndpointQueryChunkedData{"queryChunkedData"};
inline const Endpoint kEndpointCallResource{"callResource"};
inline const Endpoint kEndpointCollectMetrics{"collectMetrics"};
inline const Endpoint kEndpointCheckHealth{"checkHealth"};
inline const Endpoint kEndpointSubscribeStream{"subscribeStream"};
inline const Endpoint kEndpointPublishStream{"publishStream"};
inline const Endpoint kEndpointRunStream{"runStream"};
inline const Endpoint kEndpointValidateAdmission{"validateAdmission"};
inline const Endpoint kEndpointMutateAdmission{"mutateAdmission"};
inline const Endpoint kEndpointConvertObjects{"convertObjects"};

[[nodiscard]] Context WithEndpoint(const Context& ctx, Endpoint endpoint);
// The empty Endpoint when the context has none.
Endpoint EndpointFromContext(const Context& ctx);

[[nodiscard]] Context WithPluginContext(const Context& ctx, PluginContext plugin_context);
// nullptr when the context has none.
const PluginContext* PluginContextFromContext(const Context& ctx);

[[nodiscard]] Context WithUser(const Context& ctx, std::optional<User> user);
// nullptr when the call has no user.
const User* UserFromContext(const Context& ctx);

[[nodiscard]] Context WithUserAgent(const Context& ctx, std::optional<UserAgent> user_agent);
// The call's user agent, or UserAgent::Default() when it has none.
UserAgent UserAgentFromContext(const Context& ctx);

// The gRPC request metadata of the call (keys in lower case, values in arrival order), put by the
// service adapters; the tenant and the host's log attributes are read from it.
using IncomingMetadata = std::multimap<std::string, std::string>;
[[nodiscard]] Context WithIncomingMetadata(const Context& ctx, IncomingMetadata metadata);
// nullptr when the call did not come through a service adapter.
const IncomingMetadata* IncomingMetadataFromContext(const Context& ctx);

// Puts a new error-source cell holding "plugin".
[[nodiscard]] Context WithErrorSourceCell(const Context& ctx);
// The cell's value, or "plugin" when the context has no cell.
errsource::Source ErrorSourceFromContext(const Context& ctx);
// Fails with "the provided context does not have a status source" when the context has no cell.
Status WithDownstreamErrorSource(const Context& ctx);

}  // namespace cv::backend
