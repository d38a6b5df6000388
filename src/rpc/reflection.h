// gRPC server reflection, versions v1 and v1alpha, over the descriptors compiled into this
// program. grpc++ 1.51 ships only v1alpha, so both are ours and share one implementation.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <grpcpp/impl/service_type.h>

namespace cv::rpc {

// Lists `service_names` (full names, "pkg.Service") and the two reflection services, and answers
// file and symbol requests from the generated descriptor pool. Both services must be registered on
// the same server.
struct ReflectionServices {
  std::unique_ptr<grpc::Service> v1;
  std::unique_ptr<grpc::Service> v1alpha;
};
ReflectionServices NewReflectionServices(std::vector<std::string> service_names);

}  // namespace cv::rpc
