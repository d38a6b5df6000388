// A failed transfer, as libcurl and the transport's callbacks describe it, against the typed error
// the caller gets: the kind that the error-source classification looks for, and the text the user
// reads.
#include <cerrno>
#include <string>

#include <gtest/gtest.h>
#include <openssl/x509_vfy.h>

#include "core/error.h"
#include "httpclient/transfer_error_internal.h"

namespace cv::httpclient::internal {
namespace {

// Fills in every address form, so that the expected text shows which one was used: the bare host
// for lookups and certificate names, host_port when no socket could be opened, remote for dialing,
// and connection for reads and writes. An os_errno of 0 stands for no system error, and several
// codes then fall back to libcurl's own message.
TransferFailure failure(CURLcode result, int os_errno = 0) {
  TransferFailure f;
  f.result = result;
  f.os_errno = os_errno;
  f.message = curl_easy_strerror(result);
  f.host = "graphite.example";
  f.host_port = "graphite.example:8080";
  f.remote = "10.0.0.7:8080";
  f.connection = "10.0.0.1:41000->10.0.0.7:8080";
  return f;
}

// The error type that must be found in the result. A Dns error must be found as a NetError too.
enum class Kind { Plain, Net, Dns, Tls, Syscall };

// One row of the table. The last two members have defaults, so rows without a time-out or system
// error leave them out; a syscall_errno of 0 means that no errno is expected.
struct Case {
  const char* name;
  TransferFailure failure;
  std::string text;
  Kind kind;
  bool timeout = false;
  int syscall_errno = 0;
};

// Changes a copy of the failure and returns it, which lets a table row adjust single fields in
// place while the rest keep the values from failure().
TransferFailure with(TransferFailure f, auto&& change) {
  change(f);
  return f;
}

TEST(TransferError, MapsCurlCodesAndErrnoToTypedErrors) {
  // The same curl code can give different errors depending on how far the transfer got.
  // CURLE_OPERATION_TIMEDOUT reads as a dial time-out on the remote address until prereq is set,
  // and as a read time-out on the connection after that. CURLE_RECV_ERROR with ECONNRESET is a
  // reset by the peer; without an errno it is "unexpected EOF" once headers_done is set, and
  // libcurl's plain text before that. via_proxy changes the "dial" prefix to "proxyconnect",
  // whereas an unresolved proxy has its own curl code and needs no flag.
  const Case cases[] = {
      {"refused", failure(CURLE_COULDNT_CONNECT, ECONNREFUSED),
       "dial tcp 10.0.0.7:8080: connect: connection refused", Kind::Net, false, ECONNREFUSED},
      {"refused through the proxy",
       with(failure(CURLE_COULDNT_CONNECT, ECONNREFUSED), [](auto& f) { f.via_proxy = true; }),
       "proxyconnect tcp 10.0.0.7:8080: connect: connection refused", Kind::Net, false,
       ECONNREFUSED},
      {"connect failed without errno", failure(CURLE_COULDNT_CONNECT),
       curl_easy_strerror(CURLE_COULDNT_CONNECT), Kind::Plain},
      {"unknown host", failure(CURLE_COULDNT_RESOLVE_HOST),
       "dial tcp: lookup graphite.example: no such host", Kind::Dns},
      {"unknown proxy host", failure(CURLE_COULDNT_RESOLVE_PROXY),
       "proxyconnect tcp: lookup graphite.example: no such host", Kind::Dns},
      {"dial timed out", failure(CURLE_OPERATION_TIMEDOUT), "dial tcp 10.0.0.7:8080: i/o timeout",
       Kind::Net, true},
      {"read timed out", with(failure(CURLE_OPERATION_TIMEDOUT), [](auto& f) { f.prereq = true; }),
       "read tcp 10.0.0.1:41000->10.0.0.7:8080: i/o timeout", Kind::Net, true},
      {"nothing came back", failure(CURLE_GOT_NOTHING), "EOF", Kind::Plain},
      {"body cut short", failure(CURLE_PARTIAL_FILE), "unexpected EOF", Kind::Plain},
      {"reset while reading", failure(CURLE_RECV_ERROR, ECONNRESET),
       "read tcp 10.0.0.1:41000->10.0.0.7:8080: read: connection reset by peer", Kind::Net, false,
       ECONNRESET},
      {"broken pipe while writing", failure(CURLE_SEND_ERROR, EPIPE),
       "write tcp 10.0.0.1:41000->10.0.0.7:8080: write: broken pipe", Kind::Net, false, EPIPE},
      {"reset in the handshake", failure(CURLE_SSL_CONNECT_ERROR, ECONNRESET),
       "read tcp 10.0.0.1:41000->10.0.0.7:8080: read: connection reset by peer", Kind::Net, false,
       ECONNRESET},
      {"receive error after the head",
       with(failure(CURLE_RECV_ERROR), [](auto& f) { f.headers_done = true; }), "unexpected EOF",
       Kind::Plain},
      {"receive error before the head", failure(CURLE_RECV_ERROR),
       curl_easy_strerror(CURLE_RECV_ERROR), Kind::Plain},
      {"head too large",
       with(failure(CURLE_WRITE_ERROR), [](auto& f) { f.header_overflow = true; }),
       "net/http: server response headers exceeded 10485760 bytes; aborted", Kind::Plain},
      {"malformed answer", failure(CURLE_WEIRD_SERVER_REPLY),
       "net/http: HTTP/1.x transport connection broken: malformed HTTP response", Kind::Plain},
      {"out of descriptors opening the socket",
       with(failure(CURLE_COULDNT_CONNECT), [](auto& f) { f.open_errno = EMFILE; }),
       "dial tcp graphite.example:8080: socket: too many open files", Kind::Net, false, EMFILE},
      {"out of descriptors in the system", failure(CURLE_COULDNT_CONNECT, ENFILE),
       "dial tcp graphite.example:8080: socket: too many open files in system", Kind::Net, false,
       ENFILE},
      {"name mismatch",
       with(failure(CURLE_PEER_FAILED_VERIFICATION),
            [](auto& f) {
              // No verify code is set here, so the wording of libcurl's message is what marks this
              // as a name mismatch. The quoted 'x' does not reach the user; the error names the
              // host that was asked for.
              f.message = "SSL: certificate subject name 'x' does not match target host";
            }),
       "tls: failed to verify certificate: x509: certificate is not valid for graphite.example",
       Kind::Tls},
      {"name mismatch against the configured server name",
       with(failure(CURLE_PEER_FAILED_VERIFICATION),
            [](auto& f) {
              // A second libcurl wording for the same fault, without a quoted name, must be
              // recognised as well.
              f.message = "SSL: no alternative certificate subject name matches target host name";
              // When a server name is configured, the certificate is checked against that name, so
              // the error must show it instead of the URL's host.
              f.server_name = "render.internal";
            }),
       "tls: failed to verify certificate: x509: certificate is not valid for render.internal",
       Kind::Tls},
      {"verification failed without a code",
       with(failure(CURLE_PEER_FAILED_VERIFICATION), [](auto& f) { f.message = "bad chain"; }),
       "tls: bad chain", Kind::Tls},
  };
  for (const Case& c : cases) {
    // Adds the row's name to any failure below, since all rows share the same check lines.
    SCOPED_TRACE(c.name);
    const Error err = TransferError(c.failure);
    EXPECT_EQ(err.Text(), c.text);
    // Comparing two truth values checks both directions: the type must be found where the row
    // expects it and must be missing everywhere else. A Plain row thus fails if its error turns
    // into a network error.
    EXPECT_EQ(As<NetError>(err) != nullptr, c.kind == Kind::Net || c.kind == Kind::Dns);
    EXPECT_EQ(As<DnsError>(err) != nullptr, c.kind == Kind::Dns);
    EXPECT_EQ(As<TlsVerifyError>(err) != nullptr, c.kind == Kind::Tls);
    const auto* sys = As<SyscallError>(err);
    // A result without a SyscallError counts as 0, which matches the default of rows that expect
    // none.
    EXPECT_EQ(sys != nullptr ? sys->errno_value : 0, c.syscall_errno);
    const auto* net = As<NetError>(err);
    // Time-outs are reported through NetError, so an error of another kind counts as not timed
    // out.
    EXPECT_EQ(net != nullptr && net->Timeout(), c.timeout);
  }
}

TEST(TransferError, CertificateVerifyCodesNameTheirReason) {
  TransferFailure f = failure(CURLE_PEER_FAILED_VERIFICATION);
  // OpenSSL reports this code when a certificate's issuer is not among the trusted ones. The
  // message is still libcurl's general text for the curl code, so the reason has to come from
  // verify_result.
  f.verify_result = X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY;
  const Error err = TransferError(f);
  const auto* tls = As<TlsVerifyError>(err);
  // Stops the test before the null pointer is used, and prints the text of the error that came
  // instead.
  ASSERT_NE(tls, nullptr) << err.Text();
  EXPECT_EQ(tls->reason, TlsVerifyError::Reason::UnknownAuthority);
}

TEST(TransferError, TheDialersOwnErrorWinsOverTheConnectFailure) {
  // The failure keeps only a pointer to this error, so it must stay alive until TransferError has
  // run.
  const Error dial = NewError("socks connect tcp proxy:1080->graphite.example:8080: unreachable");
  // EMFILE alone would suggest a "too many open files" error from opening the socket. Setting it
  // together with dial_error shows which of the two takes precedence.
  TransferFailure f = failure(CURLE_COULDNT_CONNECT, EMFILE);
  f.dial_error = &dial;
  EXPECT_EQ(TransferError(f).Text(), dial.Text());
  // 0 means that no descriptor shortage was found. The errno is the same as above, but the curl
  // code is a receive error, by which time the socket was already open.
  EXPECT_EQ(ExhaustedDescriptors(failure(CURLE_RECV_ERROR, EMFILE)), 0)
      << "a read error's errno says nothing about opening sockets";
}

}  // namespace
}  // namespace cv::httpclient::internal
