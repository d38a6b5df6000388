/*
 * Maps a failed libcurl transfer, described by a TransferFailure, to one typed error.
 * TransferError tries the most specific knowledge first: the dialer's own error, then a shortage
 * of file descriptors, and only then the libcurl result code. Certificate failures branch off to
 * tlsVerifyError, which separates a wrong host name from other verification faults. Where nothing
 * more precise is known, libcurl's message becomes the error text.
 */
#include <cerrno>
#include <vector>

#include <fmt/format.h>
#include <openssl/x509.h>

#include "httpclient/transfer_error_internal.h"
#include "proxy/tls_errors.h"

namespace cv::httpclient::internal {
namespace {

// EMFILE is the limit of the process, ENFILE that of the whole system.
bool outOfDescriptors(int err) {
  return err == EMFILE || err == ENFILE;
}

Error tlsVerifyError(const TransferFailure& f) {
  using Reason = TlsVerifyError::Reason;
  const std::string prefix = "tls: failed to verify certificate: x509: ";
  // The name the certificate was checked against: a configured server name replaces the URL's
  // host.
  const std::string& name = f.server_name.empty() ? f.host : f.server_name;
  // libcurl's own name check leaves no verify code, or an unspecified one, and says so in text.
  if ((f.verify_result == X509_V_OK || f.verify_result == X509_V_ERR_UNSPECIFIED) &&
      (f.message.find("subject name") != std::string::npos ||
       f.message.find("does not match") != std::string::npos)) {
    return MakeError<TlsVerifyError>(Reason::HostnameMismatch,
                                     prefix + "certificate is not valid for " + name);
  }
  if (f.verify_result == X509_V_OK)
    return MakeError<TlsVerifyError>(Reason::Verification, "tls: " + f.message);
  return proxy::CertificateVerifyError(f.verify_result, name);
}

}  // namespace

// The errno of the failed socket call comes first and counts whatever the result code. libcurl's
// errno counts only for a failed connect.
int ExhaustedDescriptors(const TransferFailure& f) {
  if (outOfDescriptors(f.open_errno)) return f.open_errno;
  if (f.result == CURLE_COULDNT_CONNECT && outOfDescriptors(f.os_errno)) return f.os_errno;
  return 0;
}

Error TransferError(const TransferFailure& f) {
  if (f.result == CURLE_COULDNT_CONNECT && f.dial_error != nullptr) return *f.dial_error;
  const std::string dial_op = f.via_proxy ? "proxyconnect" : "dial";
  // No socket was opened, so there is no peer address to report and the URL's host and port stand
  // in.
  if (const int err = ExhaustedDescriptors(f)) {
    return MakeError<NetError>(dial_op, "tcp", f.host_port,
                               std::vector<Error>{MakeError<SyscallError>(err, "socket")});
  }
  switch (f.result) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return MakeError<NetError>(
          "dial", "tcp", "", std::vector<Error>{MakeError<DnsError>(f.host, "no such host", true)});
    case CURLE_COULDNT_RESOLVE_PROXY:
      return MakeError<NetError>(
          "proxyconnect", "tcp", "",
          std::vector<Error>{MakeError<DnsError>(f.host, "no such host", true)});
    case CURLE_COULDNT_CONNECT:
      // Without an errno there is no system call to blame, so libcurl's text is all that remains.
      if (f.os_errno != 0)
        return MakeError<NetError>(
            dial_op, "tcp", f.remote,
            std::vector<Error>{MakeError<SyscallError>(f.os_errno, "connect")});
      return NewError(f.message);
    case CURLE_OPERATION_TIMEDOUT:
      // prereq tells the phases apart: a timeout before it is reported as a dial to the remote
      // address, one after it as a read on the established connection.
      if (!f.prereq)
        return MakeError<NetError>(dial_op, "tcp", f.remote, std::vector<Error>{IoTimeout()}, true);
      return MakeError<NetError>("read", "tcp", f.connection, std::vector<Error>{IoTimeout()},
                                 true);
    case CURLE_PEER_FAILED_VERIFICATION:
      return tlsVerifyError(f);
    case CURLE_GOT_NOTHING:
      return Eof();
    case CURLE_PARTIAL_FILE:
      return UnexpectedEof();
    case CURLE_WRITE_ERROR:
      // onHeader returns 0 once the head passes the limit, which libcurl reports as a write error;
      // the flag tells this from other write errors. The limit prints as 10485760 bytes.
      if (f.header_overflow)
        return NewError(fmt::format("net/http: server response headers exceeded {} bytes; aborted",
                                    kMaxResponseHeaderBytes));
      return NewError(f.message);
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_SSL_CONNECT_ERROR:
      // These errnos mean that the peer broke or refused the connection, and they take precedence
      // over the message text. ECONNRESET while sending becomes a "write" error; after a receive
      // or TLS connect failure it becomes a "read" error.
      if (f.os_errno == ECONNRESET || f.os_errno == EPIPE || f.os_errno == ECONNREFUSED) {
        const char* op = f.result == CURLE_SEND_ERROR ? "write" : "read";
        return MakeError<NetError>(op, "tcp", f.connection,
                                   std::vector<Error>{MakeError<SyscallError>(f.os_errno, op)});
      }
      if (auto alert = proxy::RemoteTlsAlert(f.message)) return *alert;
      // Once the headers have arrived, a receive failure means that the body was cut short, so it
      // is reported like CURLE_PARTIAL_FILE.
      if (f.result == CURLE_RECV_ERROR && f.headers_done) return UnexpectedEof();
      return NewError(f.message);
    case CURLE_WEIRD_SERVER_REPLY:
      return NewError("net/http: HTTP/1.x transport connection broken: malformed HTTP response");
    default:
      return NewError(f.message);
  }
}

}  // namespace cv::httpclient::internal
