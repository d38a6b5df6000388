#include "rpc/reflection.h"

#include <algorithm>
#include <set>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include "grpc/reflection/v1/reflection.grpc.pb.h"
#include "grpc/reflection/v1alpha/reflection.grpc.pb.h"
#include "rpc/recovery.h"

namespace cv::rpc {
namespace {

namespace pb = google::protobuf;

// Api is the generated outer class of one reflection version; the message types are the same
// shape in both packages, hence the template.
template <class Api, class Request, class Response>
class Reflection final : public Api::Service {
 public:
  explicit Reflection(std::vector<std::string> names) : names_(std::move(names)) {
    // Sorting makes the listing independent of the order in which the caller gathered the names.
    std::sort(names_.begin(), names_.end());
  }

  grpc::Status ServerReflectionInfo(grpc::ServerContext*,
                                    grpc::ServerReaderWriter<Response, Request>* stream) override {
    return RunRecovered([&] {
      Request request;
      while (stream->Read(&request)) {
        Response response;
        answer(request, response);
        if (!stream->Write(response)) break;
      }
      return grpc::Status::OK;
    });
  }

 private:
  void answer(const Request& request, Response& response) const {
    response.set_valid_host(request.host());
    *response.mutable_original_request() = request;
    const pb::DescriptorPool* pool = pb::DescriptorPool::generated_pool();
    switch (request.message_request_case()) {
      case Request::kListServices:
        for (const std::string& name : names_)
          response.mutable_list_services_response()->add_service()->set_name(name);
        return;
      case Request::kFileByFilename:
        return sendFile(pool->FindFileByName(request.file_by_filename()), "file not found",
                        response);
      case Request::kFileContainingSymbol:
        return sendFile(pool->FindFileContainingSymbol(request.file_containing_symbol()),
                        "symbol not found", response);
      case Request::kFileContainingExtension: {
        const auto& ext = request.file_containing_extension();
        const pb::Descriptor* type = pool->FindMessageTypeByName(ext.containing_type());
        const pb::FieldDescriptor* field =
            type == nullptr ? nullptr : pool->FindExtensionByNumber(type, ext.extension_number());
        return sendFile(field == nullptr ? nullptr : field->file(), "extension not found",
                        response);
      }
      case Request::kAllExtensionNumbersOfType: {
        const pb::Descriptor* type =
            pool->FindMessageTypeByName(request.all_extension_numbers_of_type());
        if (type == nullptr) return fail(grpc::StatusCode::NOT_FOUND, "type not found", response);
        std::vector<const pb::FieldDescriptor*> extensions;
        pool->FindAllExtensions(type, &extensions);
        auto* numbers = response.mutable_all_extension_numbers_response();
        numbers->set_base_type_name(type->full_name());
        for (const auto* f : extensions) numbers->add_extension_number(f->number());
        return;
      }
      default:
        return fail(grpc::StatusCode::UNIMPLEMENTED, "request type not supported", response);
    }
  }

  // The file and every file it imports, transitively: a client cannot resolve a file without them.
  static void sendFile(const pb::FileDescriptor* file, const char* missing, Response& response) {
    if (file == nullptr) return fail(grpc::StatusCode::NOT_FOUND, missing, response);
    std::set<std::string> seen;
    std::vector<const pb::FileDescriptor*> todo{file};
    auto* out = response.mutable_file_descriptor_response();
    while (!todo.empty()) {
      const pb::FileDescriptor* f = todo.back();
      todo.pop_back();
      // Shared imports are queued more than once but sent once. If a imports b and c, and both
      // import d, the files go out as a, c, d, b; the second d is skipped here. The requested file
      // is always first.
      if (!seen.insert(f->name()).second) continue;
      pb::FileDescriptorProto proto;
      f->CopyTo(&proto);
      proto.SerializeToString(out->add_file_descriptor_proto());
      for (int i = 0; i < f->dependency_count(); ++i) todo.push_back(f->dependency(i));
    }
  }

  // The error travels inside the response message, not as the call's status, so the client can go
  // on asking on the same stream.
  static void fail(grpc::StatusCode code, const char* message, Response& response) {
    auto* err = response.mutable_error_response();
    err->set_error_code(static_cast<int>(code));
    err->set_error_message(message);
  }

  std::vector<std::string> names_;
};

}  // namespace

ReflectionServices NewReflectionServices(std::vector<std::string> service_names) {
  namespace v1 = grpc::reflection::v1;
  namespace v1alpha = grpc::reflection::v1alpha;
  service_names.push_back(v1::ServerReflection::service_full_name());
  service_names.push_back(v1alpha::ServerReflection::service_full_name());
  ReflectionServices out;
  out.v1 = std::make_unique<
      Reflection<v1::ServerReflection, v1::ServerReflectionRequest, v1::ServerReflectionResponse>>(
      service_names);
  out.v1alpha =
      std::make_unique<Reflection<v1alpha::ServerReflection, v1alpha::ServerReflectionRequest,
                                  v1alpha::ServerReflectionResponse>>(std::move(service_names));
  return out;
}

}  // namespace cv::rpc
