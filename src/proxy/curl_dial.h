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

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <curl/curl.h>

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

  // Installs the hooks on `easy`; they stay until curl_easy_reset. `host` and `port` name where
  // libcurl connects: the URL's host (an IPv6 literal with or without brackets) or the HTTP
  // proxy's. A handle that keeps its options between transfers installs once and calls Begin
  // for every exchange.
  void Install(CURL* easy, std::shared_ptr<ContextDialer> dialer, std::string_view host, int port);
  // The exchange's context: a connection libcurl opens during it (the first one, or a reconnect
  // of a pooled handle) dials under it. Forgets the previous exchange's dial error.
  void Begin(const Context& ctx);
  // Both at once, for a handle whose options are reset for every transfer.
  void Install(CURL* easy, std::shared_ptr<ContextDialer> dialer, const Context& ctx,
               std::string_view host, int port) {
    Install(easy, std::move(dialer), host, port);
    Begin(ctx);
  }

  // The dialer's error of the last failed dial: libcurl then reports CURLE_COULDNT_CONNECT, and
  // this is the error to return instead.
  const std::optional<Error>& DialError() const { return error_; }

  // Forgets the exchange's context (it may hold request-scoped values), for a handle that goes
  // back to a pool; until the next Begin no connection can be opened. The hooks stay installed.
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
