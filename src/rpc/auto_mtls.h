// Automatic mutual TLS between the host and the plugin: the plugin makes a throw-away self-signed
// certificate for "localhost", sends its DER form in the handshake line, and accepts only clients
// that present the certificate the host passed in PLUGIN_CLIENT_CERT.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <grpcpp/security/server_credentials.h>

#include "core/error.h"

namespace cv::rpc {

struct Certificate {
  std::string cert_pem;
  std::string key_pem;
  std::string der;  // the certificate in DER
};

// A new ECDSA P-256 key and a self-signed CA certificate for the DNS name "localhost", usable for
// server and client authentication, valid from 30 s ago for 30 years, with a random 128-bit serial.
[[nodiscard]] Result<Certificate> GenerateCertificate();

struct CertificatePool {
  std::string pem;  // every certificate that parsed, re-encoded
  int count = 0;
};

// The PEM certificates in `pem`; blocks that do not parse are skipped.
CertificatePool ParseCertificatePool(std::string_view pem);

// Standard alphabet, no padding.
std::string Base64NoPadding(std::string_view bytes);
std::string DerToPem(std::string_view der);

// Server credentials that require and verify a client certificate issued by `pool` (TLS 1.2 at
// least, gRPC's default floor). An empty pool trusts nobody: grpc would fall back to the system's
// public roots when given no roots at all, so an unusable throw-away certificate stands in.
[[nodiscard]] Result<std::shared_ptr<grpc::ServerCredentials>> MutualTlsServerCredentials(
    const Certificate& server, const CertificatePool& pool);

}  // namespace cv::rpc
