// Hostile data-source settings: the JSON data as the host sends it, with a few secrets, read into
// the client's options as a data source's factory does. Durations must stay within the saturation
// bound, whatever the numbers.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/context.h"
#include "httpclient/settings.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void checkDuration(std::chrono::nanoseconds d) {
  constexpr std::chrono::nanoseconds kBound = std::chrono::seconds(int64_t{1} << 31);
  check(d >= -kBound && d <= kBound);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace cv::httpclient;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // Bytes after a NUL, if any, become secret values under the keys the reader looks up.
  const size_t nul = input.find('\0');
  const std::string json(input.substr(0, nul));
  SecretMap secrets;
  if (nul != std::string_view::npos) {
    const std::string value(input.substr(nul + 1));
    for (const char* key : {"basicAuthPassword", "httpHeaderValue1", "httpHeaderValue2", "password",
                            "tlsCACert", "secureSocksProxyPassword"})
      secrets[key] = value;
  }

  auto settings = ParseHTTPSettings(json, secrets);
  if (!settings) return 0;
  for (auto d :
       {settings->Timeout, settings->DialTimeout, settings->KeepAlive,
        settings->TLSHandshakeTimeout, settings->ExpectContinueTimeout, settings->IdleConnTimeout})
    checkDuration(d);

  DataSourceSettingsInput ds;
  ds.UID = "uid";
  ds.Name = "name";
  ds.Type = "graphite";
  ds.User = nul == std::string_view::npos ? "" : "user";
  ds.JSONData = json;
  ds.DecryptedSecureJSONData = secrets;
  auto options = HTTPClientOptions(cv::Context::Background(), ds);
  check(options.has_value());
  if (options->ProxyOptions && options->ProxyOptions->Timeouts) {
    checkDuration(options->ProxyOptions->Timeouts->Timeout);
    checkDuration(options->ProxyOptions->Timeouts->KeepAlive);
  }
  return 0;
}
