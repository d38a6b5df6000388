/*
 * Builds the attribute lists that describe the process: compiler and platform, SDK identity, and
 * what the OTEL_* environment variables add. The variables are read through a lookup function
 * passed in, for which ProcessEnv fits, and lists are joined with MergeResource, where the first
 * argument has priority.
 */
#include "tracing/resource.h"

#include <cstdlib>

#include <fmt/format.h>

#include "core/strings.h"
#include "core/url.h"

#ifndef CV_TRACING_SDK_VERSION
#define CV_TRACING_SDK_VERSION "0.0.0"
#endif

namespace cv::tracing {

namespace {

std::string_view machineName() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#else
  return "unknown";
#endif
}

}  // namespace

std::optional<std::string> ProcessEnv(std::string_view name) {
  // getenv needs a terminated string, which a string_view does not promise. A variable set to ""
  // gives an empty string, not nullopt.
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

Attributes ProcessRuntimeAttributes() {
#if defined(__clang__)
  const std::string compiler = "clang";
#else
  const std::string compiler = "gcc";
#endif
  // With C++20 and gcc on x86-64 the description reads "C++ 202002 gcc linux/amd64".
  return {{"process.runtime.name", compiler},
          {"process.runtime.version", std::string(__VERSION__)},
          {"process.runtime.description",
           fmt::format("C++ {} {} linux/{}", __cplusplus, compiler, machineName())}};
}

Attributes TelemetrySdkAttributes() {
  // Not "opentelemetry": that name belongs to the project's own SDKs.
  return {{"telemetry.sdk.name", std::string("corvane-plugin-sdk")},
          {"telemetry.sdk.language", std::string("cpp")},
          {"telemetry.sdk.version", std::string(CV_TRACING_SDK_VERSION)}};
}

EnvResource ResourceFromEnvironment(const EnvLookup& env) {
  EnvResource out;
  if (auto raw = env("OTEL_RESOURCE_ATTRIBUTES"); raw && !TrimSpace(*raw).empty()) {
    // Collected apart from the result, so one bad pair discards the whole list and not just
    // itself.
    Attributes parsed;
    for (std::string_view pair : Split(*raw, ",")) {
      if (TrimSpace(pair).empty()) continue;
      const size_t eq = pair.find('=');
      if (eq == std::string_view::npos) {
        out.error = NewError(fmt::format("missing value: {}", Quote(pair)));
        break;
      }
      const std::string_view key = TrimSpace(pair.substr(0, eq));
      // Decoded after splitting, so "k=a%2Cb" yields "a,b". An empty value is accepted, an empty
      // key is not.
      auto value = url::PathUnescape(TrimSpace(pair.substr(eq + 1)));
      if (key.empty() || !value) {
        out.error = NewError(fmt::format("invalid key or value: {}", Quote(pair)));
        break;
      }
      SetAttribute(parsed, key, std::move(*value));
    }
    if (out.error) {
      out.error = Wrap("OTEL_RESOURCE_ATTRIBUTES: ", *out.error);
    } else {
      out.attributes = std::move(parsed);
    }
  }
  // Runs after the list and even when that failed, so the service name is still set.
  if (auto name = env("OTEL_SERVICE_NAME"); name && !name->empty()) {
    SetAttribute(out.attributes, "service.name", *name);
  }
  return out;
}

Attributes MergeResource(Attributes primary, const Attributes& secondary) {
  for (const KeyValue& kv : secondary) {
    // Looks in the growing list: {a=1} with {a=2, b=3} gives {a=1, b=3}, and a key repeated in
    // secondary is added once.
    if (FindAttribute(primary, kv.key) == nullptr) primary.push_back(kv);
  }
  return primary;
}

}  // namespace cv::tracing
