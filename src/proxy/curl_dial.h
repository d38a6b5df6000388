// Lets libcurl open its connections through a ContextDialer: the open-socket hook asks the dialer
// for a connected socket, the socket-option hook tells libcurl it is already connected, and a
// resolve entry keeps libcurl from looking up a name that only the far side may know. One binding
// per easy handle; it must outlive the handle's transfers and is used on the thread that drives
// them.
//
// libcurl 7.88 ignores the "already connected" answer and calls connect() on the socket once
// more; Linux lets that succeed only for a TCP socket whose non-blocking connect completed and was
// never confirmed. The proxy dialers return such sockets; other dialers used here must as well.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "proxy/dialer.h"

namespace cv::proxy {

class CurlDialBinding {
 public:
  CurlDialBinding() = default;
  CurlDialBinding(const CurlDialBinding&) = delete;
  CurlDialBinding& operator=(const CurlDialBinding&) = delete;
  ~CurlDialBinding();

  // Installs the hooks on `easy` for the next transfer (after curl_easy_reset, which removes them).
  // `host` and `port` name where libcurl connects: the URL's host (an IPv6 literal with or without
  // brackets) or the HTTP proxy's. The context is the request's; a connection opened later by the
  // same handle (a reconnect) dials under it too, so install anew for every exchange.
  void Install(CURL* easy, std::shared_ptr<ContextDialer> dialer, const Context& ctx,
               std::string_view host, int port);

  // The dialer's error of the last failed dial: libcurl then reports CURLE_COULDNT_CONNECT, and
  // this is the error to return instead.
  const std::optional<Error>& DialError() const { return error_; }

  // Forgets the exchange's dialer and context, for a handle that goes back to a pool.
  void Release();

 private:
  static curl_socket_t openSocket(void* clientp, curlsocktype purpose, curl_sockaddr* address);
  static int socketOptions(void* clientp, curl_socket_t fd, curlsocktype purpose);

  std::shared_ptr<ContextDialer> dialer_;
  std::optional<Context> ctx_;
  std::string address_;
  curl_slist* resolve_ = nullptr;
  std::optional<Error> error_;
};

}  // namespace cv::proxy
