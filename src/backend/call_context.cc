#include "backend/call_context.h"

#include <atomic>
#include <memory>

namespace cv::backend {

namespace {

struct EndpointKey {
  using Type = Endpoint;
};
struct PluginContextKey {
  using Type = PluginContext;
};
struct UserKey {
  using Type = std::optional<User>;
};
struct UserAgentKey {
  using Type = std::optional<UserAgent>;
};

struct IncomingMetadataKey {
  using Type = IncomingMetadata;
};

// The cell can only move from "plugin" to "downstream", so one flag holds it.
struct ErrorSourceCell {
  std::atomic<bool> downstream{false};
};
struct ErrorSourceCellKey {
  using Type = std::shared_ptr<ErrorSourceCell>;
};

}  // namespace

Context WithEndpoint(const Context& ctx, Endpoint endpoint) {
  return ctx.WithValue<EndpointKey>(std::move(endpoint));
}

Endpoint EndpointFromContext(const Context& ctx) {
  const Endpoint* e = ctx.Value<EndpointKey>();
  return e != nullptr ? *e : Endpoint();
}

Context WithPluginContext(const Context& ctx, PluginContext plugin_context) {
  return ctx.WithValue<PluginContextKey>(std::move(plugin_context));
}

const PluginContext* PluginContextFromContext(const Context& ctx) {
  return ctx.Value<PluginContextKey>();
}

Context WithUser(const Context& ctx, std::optional<User> user) {
  return ctx.WithValue<UserKey>(std::move(user));
}

const User* UserFromContext(const Context& ctx) {
  const std::optional<User>* user = ctx.Value<UserKey>();
  // Null covers both cases: no user was ever stored, or an empty optional was stored.
  return user != nullptr && user->has_value() ? &**user : nullptr;
}

Context WithUserAgent(const Context& ctx, std::optional<UserAgent> user_agent) {
  return ctx.WithValue<UserAgentKey>(std::move(user_agent));
}

UserAgent UserAgentFromContext(const Context& ctx) {
  const std::optional<UserAgent>* ua = ctx.Value<UserAgentKey>();
  return ua != nullptr && ua->has_value() ? **ua : UserAgent::Default();
}

Context WithIncomingMetadata(const Context& ctx, IncomingMetadata metadata) {
  return ctx.WithValue<IncomingMetadataKey>(std::move(metadata));
}

const IncomingMetadata* IncomingMetadataFromContext(const Context& ctx) {
  return ctx.Value<IncomingMetadataKey>();
}

// Must run before WithDownstreamErrorSource, which fails without a cell. Each call makes a fresh
// cell, so marks made through the returned context leave any cell in `ctx` untouched.
Context WithErrorSourceCell(const Context& ctx) {
  return ctx.WithValue<ErrorSourceCellKey>(std::make_shared<ErrorSourceCell>());
}

errsource::Source ErrorSourceFromContext(const Context& ctx) {
  const auto* cell = ctx.Value<ErrorSourceCellKey>();
  if (cell != nullptr && (*cell)->downstream.load(std::memory_order_acquire)) {
    return errsource::Source::Downstream();
  }
  return errsource::Source::Plugin();
}

// Returns no new context because it changes the shared cell in place; repeating the call is
// harmless.
Status WithDownstreamErrorSource(const Context& ctx) {
  const auto* cell = ctx.Value<ErrorSourceCellKey>();
  if (cell == nullptr) {
    return Unexpected(NewError("the provided context does not have a status source"));
  }
  (*cell)->downstream.store(true, std::memory_order_release);
  return Ok();
}

}  // namespace cv::backend
