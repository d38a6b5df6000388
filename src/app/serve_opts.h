// What the framework serves: the handler capabilities an entry point gives, the chain built
// around them, and the gRPC services that exist because a capability is given.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app/flags.h"
#include "backend/handler.h"
#include "backend/services.h"
#include "core/error.h"
#include "rpc/serve.h"

namespace cv::app {

struct ServeOpts {
  std::shared_ptr<backend::CheckHealthHandler> CheckHealthHandler;
  std::shared_ptr<backend::CallResourceHandler> CallResourceHandler;
  std::shared_ptr<backend::QueryDataHandler> QueryDataHandler;
  std::shared_ptr<backend::QueryChunkedDataHandler> QueryChunkedDataHandler;
  std::shared_ptr<backend::StreamHandler> StreamHandler;
  std::shared_ptr<backend::AdmissionHandler> AdmissionHandler;
  std::shared_ptr<backend::ConversionHandler> ConversionHandler;
  std::shared_ptr<backend::QueryConversionHandler> QueryConversionHandler;
  rpc::GrpcSettings GRPCSettings;
  backend::HandlerMiddlewares HandlerMiddlewares;  // outermost first
  std::vector<rpc::PluginService> ExtraPlugins;    // registered before the pluginv2 services
};

// The given capabilities in a Handlers record, wrapped in the options' middlewares.
Result<std::shared_ptr<backend::Handler>> HandlerWithMiddlewares(const ServeOpts& opts);

// One adapter per offered service, all on the one wrapped handler; absent services stay null.
struct ServiceSet {
  std::unique_ptr<backend::DiagnosticsService> diagnostics;
  std::unique_ptr<backend::ResourceService> resource;
  std::unique_ptr<backend::DataService> data;
  std::unique_ptr<backend::StreamService> stream;
  std::unique_ptr<backend::AdmissionService> admission;
  std::unique_ptr<backend::ConversionService> conversion;
  std::vector<rpc::PluginService> extra_plugins;

  // The plugin set: the extra plugins, then "diagnostics", "resource", "data", "stream",
  // "admission", "conversion" where present (a later name replaces an earlier one). The services
  // must outlive the serving that uses the set.
  std::vector<rpc::PluginService> PluginSet();
  // The pluginv2 services alone, in table order (the development modes order extras themselves).
  std::vector<rpc::PluginService> Services();
};

// Fails with "failed to create handler with middlewares: %w".
Result<ServiceSet> GRPCServeOpts(const ServeOpts& opts);

// The entry's serving: the default handler middlewares in front of the options' own, then the
// mode the command line and environment select (standalone server, locator or plugin mode);
// tracing is shut down when the mode ends.
Status ManageBackend(const std::string& plugin_id, ServeOpts opts, const Flags& flags);

}  // namespace cv::app
