#include "app/entry.h"

#include <cstdio>
#include <cstdlib>

#include <grpc/grpc.h>

#include "app/info_mode.h"
#include "app/manage_modes.h"
#include "app/plain_log.h"
#include "app/plugin_mode.h"
#include "app/process_resources.h"
#include "log/log.h"
#include "pluginv2/backend.grpc.pb.h"

namespace cv::app {

int RunEntry(int argc, const char* const* argv, const std::function<Status(const Flags&)>& serve) {
  ConfigureProcessResources();
  SetCommandLine(argc, argv);
  const Flags& flags = CommandLineFlags();
  if (flags.buildinfo || flags.version) {
    if (Status st = RunInfoMode(flags); !st) PlainFatal(st.error().Text());
    return 0;
  }
  // gRPC's library is held for the life of the process and never shut down: its shutdown, run
  // when the last server is released, joins gRPC's executor threads, and after a large answer one
  // of them sits in a poll of up to ten seconds, so the process outlived the host's patience after
  // Shutdown.
  grpc_init();
  int status = 0;
  if (Status st = serve(flags); !st) {
    log::Default().Error(st.error().Text());
    status = 1;
  }
  // Serving has ended and everything that must be flushed has been: threads that live for the
  // whole process (gRPC's, the profile server's workers, the interrupt reporter) are still running,
  // and the destructors of statics at a normal exit would pull their objects from under them.
  std::fflush(nullptr);
  std::_Exit(status);
}

Status ServeUnimplementedPlugin(const Flags&) {
  pluginv2::Diagnostics::Service diagnostics;
  pluginv2::Resource::Service resource;
  pluginv2::Data::Service data;
  pluginv2::Stream::Service stream;
  PluginSet plugins;
  plugins.services = {rpc::Offer<pluginv2::Diagnostics>("diagnostics", &diagnostics),
                      rpc::Offer<pluginv2::Resource>("resource", &resource),
                      rpc::Offer<pluginv2::Data>("data", &data),
                      rpc::Offer<pluginv2::Stream>("stream", &stream)};
  return ServeInSelectedMode(plugins, DefaultServerOptions());
}

}  // namespace cv::app
