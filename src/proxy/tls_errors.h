// How a failed TLS handshake reads in the host's words, shared by the hop to the proxy and the
// HTTP transport's TLS towards a target, so that a refused certificate says the same either way.
#pragma once

#include <optional>
#include <string_view>

#include "core/error.h"

namespace cv::proxy {

// A TlsVerifyError for an OpenSSL verify result other than X509_V_OK; `server_name` is the name
// the certificate had to carry.
Error CertificateVerifyError(long verify_result, std::string_view server_name);

// The peer's alert named in an OpenSSL text ("...tlsv13 alert certificate required, ..."), as
// "remote error: tls: certificate required"; nullopt when the text names no alert.
std::optional<Error> RemoteTlsAlert(std::string_view message);

}  // namespace cv::proxy
