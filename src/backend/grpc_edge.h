// The edge between gRPC calls and the handler chain: the call context made from a server call,
// errors turned into the status the host receives, and the error-source detail of failed data
// calls.
#pragma once

#include <grpcpp/server_context.h>
#include <grpcpp/support/status.h>

#include "core/context.h"
#include "core/error.h"

namespace cv::backend {

// A context that ends when the host cancels the call or its deadline passes, carrying the call's
// request metadata (IncomingMetadataFromContext).
Context ContextFromServerContext(grpc::ServerContext* server_context);

// A gRPC status error in the chain keeps its code (its message when it is the error itself, else
// the whole text); any other error becomes code 2 with its text.
grpc::Status ToGrpcStatus(const Error& err);

// For failed data calls: a downstream or plugin error becomes code 2 with its text and one
// google.rpc.ErrorInfo detail whose metadata holds "errorSource"; an error without source is
// returned unchanged.
Error WithErrorSourceDetail(const Error& err);

}  // namespace cv::backend
