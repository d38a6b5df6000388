// Completing the side at fault and the status of failed calls: the error-source middleware (the
// innermost of the chain), the data responses that carry a source, and the request status that
// logging and metrics report.
#pragma once

#include <memory>
#include <string>

#include "backend/handler.h"
#include "errsource/errsource.h"

namespace cv::backend {

// For every operation but chunked data queries, a downstream call error switches the call's
// source cell to "downstream". For data queries it also gives every failed entry a valid source
// (downstream when its error is downstream, else plugin) and a valid status (guessed from its
// error), and switches the cell when every failed entry is downstream.
std::shared_ptr<HandlerMiddleware> NewErrorSourceMiddleware();

// A response holding `err`, status 0, and the source of the first ErrorWithSource in its chain
// (empty when there is none).
DataResponse ErrorResponseWithErrorSource(const Error& err);
// A response with a plain error of text `message`, and the given status and source.
DataResponse ErrDataResponseWithSource(int status, const errsource::Source& source,
                                       std::string message);

// "ok" without error and without failed entries; an error decides alone; otherwise the worst
// entry: "error" beats "cancelled".
errsource::RequestStatus RequestStatusFromQueryDataResponse(const QueryDataResponse* response,
                                                            const Error* err);

}  // namespace cv::backend
