// The TLS context of the hop to the proxy, built once per dialer from the host's client settings:
// the given roots as the only trusted ones, the client certificate, TLS 1.3 at least. An SSL_CTX
// is safe to share between the dials of all threads.
#pragma once

#include "config/corvane_cfg.h"
#include "core/error.h"
#include "proxy/net_internal.h"

namespace cv::proxy::internal {

// Fails with "root ca is invalid", "failed to append CA certificate to pool", "failed to append
// CA certificate <path>", "one or more root ca are required", a file's read error, or the key
// pair loader's error ("tls: ...").
Result<SslCtxPtr> NewProxyTLSContext(const config::ClientCfg& cfg);

}  // namespace cv::proxy::internal
