/*
 * Turns serving options into gRPC services and runs them. HandlerWithMiddlewares wraps the
 * handlers in one middleware chain, GRPCServeOpts builds the services around that chain, and
 * ManageBackend adds the default middlewares, serves the result and shuts tracing down. The
 * ServiceSet owns the service objects while the lists made from it are built on plain pointers, so
 * it must outlive serving.
 */
#include "app/serve_opts.h"

#include "app/manage_modes.h"
#include "app/plugin_mode.h"
#include "backend/default_middlewares.h"
#include "backend/middleware_handler.h"
#include "metrics/registry.h"
#include "pluginv2/backend.grpc.pb.h"
#include "tracing/setup.h"

namespace cv::app {

// QueryConversionHandler is not copied in, so it runs outside the chain; GRPCServeOpts hands it to
// the conversion service directly.
Result<std::shared_ptr<backend::Handler>> HandlerWithMiddlewares(const ServeOpts& opts) {
  auto handlers = std::make_shared<backend::Handlers>();
  handlers->QueryDataHandler = opts.QueryDataHandler;
  handlers->QueryChunkedDataHandler = opts.QueryChunkedDataHandler;
  handlers->CheckHealthHandler = opts.CheckHealthHandler;
  handlers->CallResourceHandler = opts.CallResourceHandler;
  handlers->StreamHandler = opts.StreamHandler;
  handlers->AdmissionHandler = opts.AdmissionHandler;
  handlers->ConversionHandler = opts.ConversionHandler;
  auto chain = backend::HandlerFromMiddlewares(std::move(handlers), opts.HandlerMiddlewares);
  if (!chain) return Unexpected(chain.error());
  return std::shared_ptr<backend::Handler>(*std::move(chain));
}

Result<ServiceSet> GRPCServeOpts(const ServeOpts& opts) {
  Result<std::shared_ptr<backend::Handler>> handler = HandlerWithMiddlewares(opts);
  if (!handler) {
    return Unexpected(Wrap("failed to create handler with middlewares: ", handler.error()));
  }
  const std::shared_ptr<backend::Handler>& h = *handler;
  ServiceSet set;
  // Diagnostics is offered even without a health handler, the other services only when a handler
  // for them is set.
  set.diagnostics = std::make_unique<backend::DiagnosticsService>(metrics::DefaultRegistry(), h);
  if (opts.CallResourceHandler) set.resource = std::make_unique<backend::ResourceService>(h);
  if (opts.QueryDataHandler) set.data = std::make_unique<backend::DataService>(h, h);
  if (opts.StreamHandler) set.stream = std::make_unique<backend::StreamService>(h);
  if (opts.AdmissionHandler) set.admission = std::make_unique<backend::AdmissionService>(h);
  if (opts.ConversionHandler || opts.QueryConversionHandler) {
    // With only a query conversion handler set, null is passed in place of the chain, which would
    // have no conversion handler to call.
    set.conversion = std::make_unique<backend::ConversionService>(
        opts.ConversionHandler ? h : nullptr, opts.QueryConversionHandler);
  }
  set.extra_plugins = opts.ExtraPlugins;
  return set;
}

std::vector<rpc::PluginService> ServiceSet::Services() {
  std::vector<rpc::PluginService> out;
  if (diagnostics)
    out.push_back(rpc::Offer<pluginv2::Diagnostics>("diagnostics", diagnostics.get()));
  if (resource) out.push_back(rpc::Offer<pluginv2::Resource>("resource", resource.get()));
  if (data) out.push_back(rpc::Offer<pluginv2::Data>("data", data.get()));
  if (stream) out.push_back(rpc::Offer<pluginv2::Stream>("stream", stream.get()));
  if (admission)
    out.push_back(rpc::Offer<pluginv2::AdmissionControl>("admission", admission.get()));
  if (conversion)
    out.push_back(rpc::Offer<pluginv2::ResourceConversion>("conversion", conversion.get()));
  return out;
}

std::vector<rpc::PluginService> ServiceSet::PluginSet() {
  std::vector<rpc::PluginService> out;
  // A later entry of the same name takes the earlier one's place in the list, so services override
  // extra plugins.
  auto put = [&](rpc::PluginService p) {
    for (rpc::PluginService& have : out) {
      if (have.name == p.name) {
        have = std::move(p);
        return;
      }
    }
    out.push_back(std::move(p));
  };
  for (const rpc::PluginService& p : extra_plugins) put(p);
  for (rpc::PluginService& p : Services()) put(std::move(p));
  return out;
}

Status ManageBackend(const std::string& plugin_id, ServeOpts opts, const Flags& /*flags*/) {
  backend::HandlerMiddlewares middlewares = backend::DefaultHandlerMiddlewares();
  // The defaults come first and the caller's own follow in their given order.
  middlewares.insert(middlewares.end(), opts.HandlerMiddlewares.begin(),
                     opts.HandlerMiddlewares.end());
  opts.HandlerMiddlewares = std::move(middlewares);
  Result<ServiceSet> services = GRPCServeOpts(opts);
  if (!services) return Unexpected(services.error());
  // The offers point to objects owned by `services`, a local that lives until this function
  // returns, after serving has ended.
  app::PluginSet plugins{plugin_id, services->Services(), services->extra_plugins};
  Status served = ServeInSelectedMode(plugins, DefaultServerOptions(opts.GRPCSettings));
  // Runs whether serving succeeded or failed; the status is kept first so that it can still be
  // returned.
  tracing::ShutdownTracing();
  return served;
}

}  // namespace cv::app
