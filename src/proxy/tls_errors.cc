/*
 * Turns OpenSSL failures into error values with one fixed wording, from two different inputs. A
 * numeric verify result is sorted into a reason plus a message, while a handshake error text is
 * searched for an alert sent by the peer.
 */
#include "proxy/tls_errors.h"

#include <string>

#include <openssl/x509.h>

#include "core/strings.h"

namespace cv::proxy {

Error CertificateVerifyError(long verify_result, std::string_view server_name) {
  using Reason = TlsVerifyError::Reason;
  const std::string prefix = "tls: failed to verify certificate: x509: ";
  switch (verify_result) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      return MakeError<TlsVerifyError>(Reason::UnknownAuthority,
                                       prefix + "certificate signed by unknown authority");
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return MakeError<TlsVerifyError>(
          Reason::HostnameMismatch,
          prefix + "certificate is not valid for " + std::string(server_name));
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return MakeError<TlsVerifyError>(Reason::InvalidCertificate,
                                       prefix + "certificate has expired or is not yet valid");
    default:
      // Codes not listed above keep OpenSSL's own description after the common prefix, so the text
      // is never empty of a cause.
      return MakeError<TlsVerifyError>(Reason::Verification,
                                       prefix + X509_verify_cert_error_string(verify_result));
  }
}

std::optional<Error> RemoteTlsAlert(std::string_view message) {
  // The marker is seven characters long, hence pos + 7. For "tlsv1 alert unknown ca, x" pos is 5,
  // the rest from 12 is "unknown ca, x", the cut leaves "unknown ca", and the rename below gives
  // "unknown certificate authority". Without a comma or newline the whole rest is kept.
  const auto pos = message.find(" alert ");
  if (pos == std::string_view::npos) return std::nullopt;
  std::string_view alert = message.substr(pos + 7);
  alert = alert.substr(0, alert.find_first_of(",\n"));
  std::string text(TrimSpace(alert));
  if (text == "unknown ca") text = "unknown certificate authority";
  if (text == "protocol version") text = "protocol version not supported";
  return NewError("remote error: tls: " + text);
}

}  // namespace cv::proxy
