#include "rpc/server.h"

namespace cv::rpc {

void ConfigureServerBuilder(grpc::ServerBuilder& builder, const ServerOptions& options) {
  if (options.settings.max_send_message_bytes > 0)
    builder.SetMaxSendMessageSize(options.settings.max_send_message_bytes);
  builder.SetMaxReceiveMessageSize(options.settings.max_receive_message_bytes > 0
                                       ? options.settings.max_receive_message_bytes
                                       : kDefaultMaxReceiveMessageBytes);
  if (!options.interceptors.empty()) {
    std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> factories;
    for (const auto& make : options.interceptors) {
      if (auto factory = make()) factories.push_back(std::move(factory));
    }
    builder.experimental().SetInterceptorCreators(std::move(factories));
  }
}

}  // namespace cv::rpc
