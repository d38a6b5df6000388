// A failed libcurl transfer in the host's terms: the typed network, DNS, TLS and end-of-stream
// errors that callers and the error-source classification look at. The transport gathers what
// libcurl and its own callbacks know about the failure; the mapping itself touches no handle.
#pragma once

#include <cstddef>
#include <string>

#include <curl/curl.h>

#include "core/error.h"

namespace cv::httpclient::internal {

inline constexpr size_t kMaxResponseHeaderBytes = 10 << 20;

struct TransferFailure {
  CURLcode result = CURLE_OK;
  int os_errno = 0;        // libcurl's CURLINFO_OS_ERRNO
  int open_errno = 0;      // why the last socket could not be opened
  std::string message;     // libcurl's error buffer, or the code's text when that is empty
  long verify_result = 0;  // the OpenSSL verify result (X509_V_OK is 0)
  bool prereq = false;     // the connection was made and the request about to be sent
  bool headers_done = false;
  bool header_overflow = false;       // the response head passed kMaxResponseHeaderBytes
  bool via_proxy = false;             // connected through the environment's proxy
  const Error* dial_error = nullptr;  // the dialer's own error, when a dialer opened the socket
  std::string host;                   // the URL's host
  std::string host_port;              // the URL's host and port
  std::string remote;                 // the peer's address as libcurl reports it, else host_port
  std::string connection;             // "local->remote" as libcurl reports it, else remote
  std::string server_name;            // the configured TLS server name; empty: the URL's host
};

// The errno that says the process ran out of descriptors for this transfer's socket; 0 if not.
int ExhaustedDescriptors(const TransferFailure& f);

Error TransferError(const TransferFailure& f);

}  // namespace cv::httpclient::internal
