/*
 * Runs around each wrapped call, looks up the tenant in the incoming metadata and passes the next
 * handler a derived context that carries it.
 */
#include "backend/tenant_middleware.h"

#include "backend/call_context.h"
#include "backend/middleware_util.h"
#include "config/tenant.h"

namespace cv::backend {

namespace {

class TenantIDMiddleware final : public UniformMiddleware<TenantIDMiddleware> {
 public:
  using UniformMiddleware::UniformMiddleware;

  template <class Req, class Call>
  auto around(const Context& ctx, const Req&, const Call& call) {
    const IncomingMetadata* md = IncomingMetadataFromContext(ctx);
    // Calls that did not arrive with gRPC metadata have a null pointer here, which must be tested
    // before the dereference below.
    if (md == nullptr) return call(ctx);
    std::optional<std::string> tenant = config::TenantFromMetadata(*md);
    if (!tenant) return call(ctx);
    return call(config::WithTenant(ctx, *std::move(tenant)));
  }
};

}  // namespace

std::shared_ptr<HandlerMiddleware> NewTenantIDMiddleware() {
  return MiddlewareOf<TenantIDMiddleware>();
}

}  // namespace cv::backend
