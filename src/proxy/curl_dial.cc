#include "proxy/curl_dial.h"

#include <utility>

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>

namespace cv::proxy {
namespace {

bool isIpLiteral(const std::string& host) {
  in6_addr buf;
  return ::inet_pton(AF_INET, host.c_str(), &buf) == 1 ||
         ::inet_pton(AF_INET6, host.c_str(), &buf) == 1;
}

}  // namespace

CurlDialBinding::~CurlDialBinding() {
  curl_slist_free_all(resolve_);
}

void CurlDialBinding::Install(CURL* easy, std::shared_ptr<ContextDialer> dialer,
                              std::string_view host, int port) {
  dialer_ = std::move(dialer);
  std::string bare(host);
  if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']')
    bare = bare.substr(1, bare.size() - 2);
  const bool v6 = bare.find(':') != std::string::npos;
  address_ = v6 ? fmt::format("[{}]:{}", bare, port) : fmt::format("{}:{}", bare, port);

  // libcurl keeps a pointer to the list: the old one goes only once the new one is set.
  curl_slist* old = std::exchange(resolve_, nullptr);
  if (!isIpLiteral(bare)) {
    // Any address will do: the open-socket hook never connects to it. The name goes to the dialer.
    resolve_ = curl_slist_append(nullptr, fmt::format("{}:{}:127.0.0.1", bare, port).c_str());
  }
  curl_easy_setopt(easy, CURLOPT_RESOLVE, resolve_);
  curl_slist_free_all(old);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, openSocket);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, this);
  curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, socketOptions);
  curl_easy_setopt(easy, CURLOPT_SOCKOPTDATA, this);
}

void CurlDialBinding::Begin(const Context& ctx) {
  ctx_ = ctx;
  error_.reset();
}

void CurlDialBinding::Release() {
  ctx_.reset();
}

curl_socket_t CurlDialBinding::openSocket(void* clientp, curlsocktype purpose, curl_sockaddr*) {
  auto* self = static_cast<CurlDialBinding*>(clientp);
  if (purpose != CURLSOCKTYPE_IPCXN || !self->dialer_ || !self->ctx_) return CURL_SOCKET_BAD;
  auto fd = self->dialer_->DialContext(*self->ctx_, "tcp", self->address_);
  if (!fd) {
    // Kept for DialError(), since libcurl itself learns only that no socket was opened.
    self->error_ = fd.error();
    return CURL_SOCKET_BAD;
  }
  // From here libcurl owns the descriptor and closes it.
  return *fd;
}

int CurlDialBinding::socketOptions(void*, curl_socket_t, curlsocktype) {
  return CURL_SOCKOPT_ALREADY_CONNECTED;
}

}  // namespace cv::proxy
