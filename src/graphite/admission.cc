/*
 * Decides whether data source settings may be stored, by decoding them from protobuf, checking
 * them and encoding them again. Validation runs the same mutation and passes on its verdict
 * without the object, so the two cannot disagree. A refusal is a successful result with Allowed
 * false; the error branch is kept for settings that fail to decode or encode. Conversion is always
 * an error.
 */
#include <fmt/format.h>

#include "backend/convert.h"
#include "graphite/datasource.h"

namespace graphite {
namespace {

cv::backend::MutationResponse rejected(std::string message) {
  cv::backend::MutationResponse r;
  r.Allowed = false;
  r.Result = cv::backend::StatusResult{"Failure", std::move(message), "BadRequest", 400};
  return r;
}

}  // namespace

cv::Result<cv::backend::MutationResponse> DataSource::MutateAdmission(
    const cv::Context& /*ctx*/, const cv::backend::AdmissionRequest& req) {
  if (req.Kind.Kind != "DataSourceInstanceSettings" && req.Kind.Group != "corvane-plugin-sdk")
    return rejected("expected DataSourceInstanceSettings protobuf payload");
  auto settings = cv::backend::DataSourceInstanceSettingsFromProto(req.ObjectBytes, "");
  if (!settings) return cv::Unexpected(settings.error());
  // Decoding can succeed and still yield no settings, so the pointer is tested before the checks
  // below read through it.
  if (!*settings) return rejected("missing datasource settings");
  // An empty version is accepted; "v1", say, is refused.
  if (!(*settings)->APIVersion.empty() && (*settings)->APIVersion != "v0alpha1")
    return rejected(
        fmt::format("expected apiVersion: v0alpha1, found: {}", (*settings)->APIVersion));
  if ((*settings)->URL.empty()) return rejected("missing URL value");
  auto bytes = cv::backend::DataSourceInstanceSettingsToProtoBytes(*settings);
  if (!bytes) return cv::Unexpected(bytes.error());
  cv::backend::MutationResponse allowed;
  allowed.Allowed = true;
  allowed.ObjectBytes = std::move(*bytes);
  return allowed;
}

cv::Result<cv::backend::ValidationResponse> DataSource::ValidateAdmission(
    const cv::Context& ctx, const cv::backend::AdmissionRequest& req) {
  auto mutated = MutateAdmission(ctx, req);
  if (!mutated) return cv::Unexpected(mutated.error());
  return cv::backend::ValidationResponse{mutated->Allowed, mutated->Result, mutated->Warnings};
}

cv::Result<cv::backend::ConversionResponse> DataSource::ConvertObjects(
    const cv::Context& /*ctx*/, const cv::backend::ConversionRequest& /*req*/) {
  return cv::Unexpected(cv::NewError("not implemented"));
}

}  // namespace graphite
