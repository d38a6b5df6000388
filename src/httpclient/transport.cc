// The libcurl transport. Each request runs on the caller's thread with a pooled handle: a curl
// multi handle holding one easy handle and at most one cached connection. Pooling handles per
// host gives connection reuse across calls without sharing a connection cache between threads,
// and the caller drives its own transfer, so the body is pulled straight into the caller's buffer
// and a cancelled context is seen within one poll slice (50 ms).
#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <malloc.h>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include "core/strings.h"
#include "core/url.h"
#include "httpclient/bytes_internal.h"
#include "httpclient/client.h"
#include "httpclient/connection_pool_internal.h"
#include "httpclient/proxy_env_internal.h"
#include "httpclient/transfer_error_internal.h"
#include "httpclient/transport_internal.h"
#include "log/log.h"
#include "proxy/curl_dial.h"
#include "proxy/tls_errors.h"

namespace cv::httpclient {

namespace internal {

std::string OpName(std::string_view method) {
  if (method.empty()) return "Get";
  return std::string(1, method.front()) + ToLower(method.substr(1));
}

Error WrapURL(std::string_view method, std::string_view url, Error cause) {
  return MakeError<UrlError>(OpName(method), std::string(url),
                             std::vector<Error>{std::move(cause)});
}

}  // namespace internal

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ParsedURL = url::AbsoluteURL;

constexpr size_t kOverflowCap = 256 * 1024;
constexpr long kReceiveBufferSize = 64 * 1024;
constexpr auto kPollSlice = 50ms;
constexpr int64_t kDefaultIdlePerHost = 2;
constexpr size_t kLargeBody = size_t{8} << 20;  // a body this large is followed by a trim

void curlGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

long millis(std::chrono::nanoseconds d) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// The multi handles that drive transfers. Each holds a wake-up socket pair, so they are lent to
// exchanges for their duration instead of staying with every pooled connection: an idle connection
// then holds its own socket and nothing else. A few stay for the next exchanges; the rest close.
class MultiPool {
 public:
  static MultiPool& Get() {
    // Never destroyed: handles may be returned by threads still running at exit.
    static MultiPool* pool = new MultiPool;
    return *pool;
  }
  CURLM* Take() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        CURLM* m = idle_.back();
        idle_.pop_back();
        return m;
      }
    }
    CURLM* m = curl_multi_init();
    // The connection lives in the handle's own share, which this bounds to one.
    if (m != nullptr) curl_multi_setopt(m, CURLMOPT_MAXCONNECTS, 1L);
    return m;
  }
  void Give(CURLM* m) {
    {
      std::lock_guard lock(mu_);
      if (idle_.size() < kKept) {
        idle_.push_back(m);
        return;
      }
    }
    curl_multi_cleanup(m);
  }

 private:
  static constexpr size_t kKept = 16;
  std::mutex mu_;
  std::vector<CURLM*> idle_;
};

// Once a large answer's frames and wire bytes are freed, which happens after its body was read,
// while the answer is built and sent, the allocator keeps the free pages unless it is asked to give
// them back. A trim shortly after the last large body, and once more a while later for answers
// still being sent then, returns them even when no query follows.
class MemoryTrim {
 public:
  static MemoryTrim& Get() {
    // Never destroyed, its thread never joined: bodies may end until the process does.
    static MemoryTrim* trim = new MemoryTrim;
    return *trim;
  }
  void AfterLargeBody() {
    std::lock_guard lock(mu_);
    const auto now = Clock::now();
    due_ = {now + kSoon, now + kLater};
    if (!started_) {
      started_ = true;
      std::thread([this] { run(); }).detach();
    } else {
      wake_.notify_one();
    }
  }

 private:
  static constexpr auto kSoon = std::chrono::seconds(1);
  static constexpr auto kLater = std::chrono::seconds(10);

  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (due_.empty()) {
        wake_.wait(lock);
      } else if (Clock::now() < due_.front()) {
        wake_.wait_until(lock, due_.front());
      } else {
        due_.erase(due_.begin());
        lock.unlock();
#if defined(__GLIBC__)
        malloc_trim(0);
#endif
        lock.lock();
      }
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::vector<Clock::time_point> due_;
  bool started_ = false;
};

// One pooled transfer slot; it also carries the state of the exchange that currently uses it.
struct Handle : internal::PoolSlot<Clock> {
  Handle() : easy(curl_easy_init()), share(curl_share_init()) {
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_easy_setopt(easy, CURLOPT_SHARE, share);
  }
  ~Handle() {
    detach();
    curl_easy_cleanup(easy);
    curl_share_cleanup(share);  // closes the pooled connection
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  // Borrows a multi handle for one exchange; false when none can be made (no memory or no
  // descriptors left).
  bool attach() {
    multi = MultiPool::Get().Take();
    if (multi == nullptr) return false;
    if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
      MultiPool::Get().Give(multi);
      multi = nullptr;
      return false;
    }
    attached = true;
    return true;
  }
  void detach() {
    if (!attached) return;
    curl_multi_remove_handle(multi, easy);
    MultiPool::Get().Give(multi);
    multi = nullptr;
    attached = false;
  }

  void resetExchange() {
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
    header_text.clear();
    header_offsets.clear();
    errbuf[0] = '\0';
    status_code = 0;
    status_text.clear();
    proto = "HTTP/1.1";
    header = Header();
    last_header_name.clear();
    header_bytes = 0;
    headers_done = false;
    header_overflow = false;
    target = {};
    target_filled = 0;
    overflow.clear();
    overflow_off = 0;
    paused = false;
    done = false;
    result = CURLE_OK;
    prereq = false;
    tcp_connected = false;
    open_errno = 0;
    tls_version = 0;
  }

  CURLM* multi = nullptr;  // lent for the current exchange
  CURL* easy;
  // The handle's own DNS cache and its connection, kept in a share rather than in a multi handle:
  // the connection outlives the exchange's multi handle, and libcurl walks every slot of the DNS
  // cache to prune it on each request, where a multi handle's cache has several times the slots of
  // a share's. Only the thread holding the handle uses it, so it needs no lock.
  CURLSH* share;
  // The hooks through which a dialer opens the handle's connections; installed with the handle's
  // constant options, given each exchange's context.
  proxy::CurlDialBinding dial;
  bool attached = false;
  bool configured = false;     // the per-handle options are set
  bool plain_get_set = false;  // the options are those of a GET without a body
  std::string url;  // as last given to libcurl, which keeps it from one exchange to the next

  // The current exchange.
  char errbuf[CURL_ERROR_SIZE] = {};
  // The request's header lines, each NUL-terminated, and the list libcurl walks over them. Both
  // keep their storage from one exchange to the next, so a request allocates nothing for its head.
  std::string header_text;
  std::vector<size_t> header_offsets;
  std::vector<curl_slist> header_list;
  std::string request_body;
  int status_code = 0;
  std::string status_text;
  std::string proto;
  Header header;
  std::string last_header_name;
  size_t header_bytes = 0;
  bool headers_done = false;
  bool header_overflow = false;
  std::span<char> target;
  size_t target_filled = 0;
  std::string overflow;
  size_t overflow_off = 0;
  bool paused = false;
  bool done = false;
  CURLcode result = CURLE_OK;
  bool prereq = false;
  bool tcp_connected = false;
  int open_errno = 0;  // why the last socket could not be opened
  bool tls = false;
  uint16_t tls_version = 0;
  Clock::time_point start;
  Clock::time_point prereq_at;
  Clock::time_point tcp_connected_at;
};

// Asked while the connection is still attached to the transfer.
uint16_t negotiatedTlsVersion(CURL* easy) {
  curl_tlssessioninfo* info = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_TLS_SSL_PTR, &info) != CURLE_OK || info == nullptr ||
      info->backend != CURLSSLBACKEND_OPENSSL || info->internals == nullptr)
    return 0;
  return static_cast<uint16_t>(SSL_version(static_cast<SSL*>(info->internals)));
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto& h = *static_cast<Handle*>(user);
  const size_t len = size * count;
  h.header_bytes += len;
  if (h.header_bytes > internal::kMaxResponseHeaderBytes) {
    h.header_overflow = true;
    return 0;
  }
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new response head (after an interim 1xx answer the final one follows).
    h.header = Header();
    h.last_header_name.clear();
    const auto sp = line.find(' ');
    h.proto.assign(line.substr(0, sp));
    if (h.proto == "HTTP/1") h.proto = "HTTP/1.0";
    std::string_view rest = sp == std::string_view::npos ? "" : line.substr(sp + 1);
    int code = 0;
    size_t i = 0;
    for (; i < rest.size() && i < 3 && rest[i] >= '0' && rest[i] <= '9'; ++i)
      code = code * 10 + (rest[i] - '0');
    h.status_code = i == 3 ? code : 0;
    h.status_text.assign(rest);
    return len;
  }
  if (line.empty()) {
    if (h.status_code >= 100 && h.status_code < 200 && h.status_code != 101) return len;
    h.headers_done = true;
    if (h.tls) h.tls_version = negotiatedTlsVersion(h.easy);
    return len;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !h.last_header_name.empty()) {
    auto* values = const_cast<std::vector<std::string>*>(h.header.Values(h.last_header_name));
    if (values != nullptr && !values->empty()) {
      values->back() += ' ';
      values->back() += TrimSpace(line);
    }
    return len;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return len;  // not a header; ignored
  h.last_header_name.assign(TrimSpace(line.substr(0, colon)));
  h.header.Add(h.last_header_name, std::string(TrimSpace(line.substr(colon + 1))));
  return len;
}

size_t onWrite(char* data, size_t size, size_t count, void* user) {
  auto& h = *static_cast<Handle*>(user);
  const size_t len = size * count;
  const size_t fit = std::min(len, h.target.size() - h.target_filled);
  if (fit > 0) {
    std::memcpy(h.target.data() + h.target_filled, data, fit);
    h.target_filled += fit;
  }
  const size_t rest = len - fit;
  if (rest == 0) return len;
  // Nobody is reading right now: keep a bounded amount, then let the server wait.
  if (fit == 0 && h.overflow.size() - h.overflow_off + rest > kOverflowCap) {
    h.paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  h.overflow.append(data + fit, rest);
  return len;
}

int onPrereq(void* user, char*, char*, int, int) {
  auto& h = *static_cast<Handle*>(user);
  h.prereq = true;
  h.prereq_at = Clock::now();
  return CURL_PREREQFUNC_OK;
}

// Opens the sockets of direct connections as libcurl would, noting why one could not be opened.
curl_socket_t onOpenSocket(void* user, curlsocktype, curl_sockaddr* address) {
  const int fd = ::socket(address->family, address->socktype, address->protocol);
  if (fd < 0) static_cast<Handle*>(user)->open_errno = errno;
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}

// Queries that fail because the process has no descriptor left say so in their error; the
// operator also gets a warning with the limit, at most one a minute however many fail.
void warnDescriptorShortage(int err) {
  using Ticks = Clock::duration::rep;
  static std::atomic<Ticks> last_warned{std::numeric_limits<Ticks>::min()};
  const Ticks now = Clock::now().time_since_epoch().count();
  Ticks last = last_warned.load(std::memory_order_relaxed);
  const Ticks interval =
      std::chrono::duration_cast<Clock::duration>(std::chrono::minutes(1)).count();
  if (last != std::numeric_limits<Ticks>::min() && now - last < interval) return;
  if (!last_warned.compare_exchange_strong(last, now, std::memory_order_relaxed)) return;
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  log::Default().Warn("Running out of file descriptors: connections to Graphite cannot be opened",
                      "error", std::string_view(std::strerror(err)), "limit",
                      static_cast<int64_t>(limit.rlim_cur));
}

int serverNameIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

bool isIpLiteral(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// Sends the configured server name as SNI: libcurl would send the URL's host.
void onSslInfo(const SSL* ssl, int where, int) {
  if ((where & SSL_CB_HANDSHAKE_START) == 0) return;
  auto* name =
      static_cast<const std::string*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), serverNameIndex()));
  if (name != nullptr && !isIpLiteral(*name)) {
    SSL_set_tlsext_host_name(const_cast<SSL*>(ssl), name->c_str());
  }
}

// Verifies the certificate against the configured server name instead of the URL's host.
CURLcode onSslCtx(CURL*, void* ssl_ctx, void* user) {
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  auto* name = static_cast<const std::string*>(user);
  X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
  if (isIpLiteral(*name)) {
    X509_VERIFY_PARAM_set1_ip_asc(param, name->c_str());
  } else {
    X509_VERIFY_PARAM_set1_host(param, name->c_str(), name->size());
  }
  SSL_CTX_set_ex_data(ctx, serverNameIndex(), user);
  SSL_CTX_set_info_callback(ctx, onSslInfo);
  return CURLE_OK;
}

long curlSslVersion(uint16_t min, uint16_t max) {
  long v = CURL_SSLVERSION_TLSv1_2;
  switch (min) {
    case 0x0301:
      v = CURL_SSLVERSION_TLSv1_0;
      break;
    case 0x0302:
      v = CURL_SSLVERSION_TLSv1_1;
      break;
    case 0x0303:
      v = CURL_SSLVERSION_TLSv1_2;
      break;
    case 0x0304:
      v = CURL_SSLVERSION_TLSv1_3;
      break;
    default:
      break;
  }
  switch (max) {
    case 0x0301:
      v |= CURL_SSLVERSION_MAX_TLSv1_0;
      break;
    case 0x0302:
      v |= CURL_SSLVERSION_MAX_TLSv1_1;
      break;
    case 0x0303:
      v |= CURL_SSLVERSION_MAX_TLSv1_2;
      break;
    case 0x0304:
      v |= CURL_SSLVERSION_MAX_TLSv1_3;
      break;
    default:
      v |= CURL_SSLVERSION_MAX_DEFAULT;
      break;
  }
  return v;
}

// Every header name of every request is checked: a table, not a search per byte.
constexpr std::array<bool, 256> kTokenChars = [] {
  std::array<bool, 256> table{};
  for (int c = '0'; c <= '9'; ++c) table[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) table[c] = table[c - 'a' + 'A'] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) table[static_cast<unsigned char>(c)] = true;
  return table;
}();
bool isTokenChar(unsigned char c) {
  return kTokenChars[c];
}
bool validHeaderName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return isTokenChar(static_cast<unsigned char>(c));
  });
}
// No control bytes but horizontal tab: a CR or LF would let a value start a header of its own.
// Every value of every request is checked, eight bytes at a time; bytes from 0x80 up are allowed.
uint64_t badValueBytes(uint64_t x) {
  using namespace internal;
  const uint64_t ascii = ~x & kByteHighs;
  const uint64_t low = x & ~kByteHighs;
  return ((BytesWithin(low, 0x00, 0x1f) & ~BytesEqual(low, '\t')) | BytesEqual(low, 0x7f)) & ascii;
}
bool validHeaderValue(std::string_view value) {
  using namespace internal;
  const char* p = value.data();
  const size_t n = value.size();
  if (n < 8) {
    const uint64_t live = kByteHighs & ((uint64_t{1} << (8 * n)) - 1);
    return (badValueBytes(LoadPartialWord(p, n)) & live) == 0;
  }
  size_t i = 0;
  for (; i + 8 <= n; i += 8)
    if (badValueBytes(LoadWord(p + i)) != 0) return false;
  // The last eight bytes, overlapping some already checked.
  return i == n || badValueBytes(LoadWord(p + n - 8)) == 0;
}

// Whether `text` contains `lower` (given in lower case) in any case.
bool containsFold(std::string_view text, std::string_view lower) {
  if (lower.size() > text.size()) return false;
  for (size_t i = 0; i + lower.size() <= text.size(); ++i) {
    size_t j = 0;
    while (j < lower.size() &&
           (static_cast<unsigned char>(text[i + j]) | 0x20) == static_cast<unsigned char>(lower[j]))
      ++j;
    if (j == lower.size()) return true;
  }
  return false;
}

std::string remoteAddress(CURL* easy, const ParsedURL& u) {
  char* ip = nullptr;
  long port = 0;
  curl_easy_getinfo(easy, CURLINFO_PRIMARY_IP, &ip);
  curl_easy_getinfo(easy, CURLINFO_PRIMARY_PORT, &port);
  if (ip == nullptr || *ip == '\0' || port == 0) return u.HostPort();
  const std::string host(ip);
  return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
         std::to_string(port);
}

std::string connectionAddress(CURL* easy, const ParsedURL& u) {
  char* ip = nullptr;
  long port = 0;
  curl_easy_getinfo(easy, CURLINFO_LOCAL_IP, &ip);
  curl_easy_getinfo(easy, CURLINFO_LOCAL_PORT, &port);
  const std::string remote = remoteAddress(easy, u);
  if (ip == nullptr || *ip == '\0' || port == 0) return remote;
  return std::string(ip) + ":" + std::to_string(port) + "->" + remote;
}

// Where libcurl connects for `u`: the target itself, or the proxy of the environment, with
// libcurl's default proxy ports (1080, 443 for an https proxy) when the proxy URL has none.
struct DialTarget {
  std::string host;
  int port = 0;
};
DialTarget dialTarget(const ParsedURL& u, const std::string& proxy) {
  std::optional<ParsedURL> via = proxy.empty() ? std::nullopt : url::ParseAbsoluteURL(proxy);
  const ParsedURL& to = via ? *via : u;
  std::string port = to.port;
  if (port.empty()) port = !via ? to.PortOrDefault() : to.scheme == "https" ? "443" : "1080";
  return {to.host, std::atoi(port.c_str())};
}

}  // namespace

namespace internal {

class CurlTransport final : public RoundTripper,
                            public std::enable_shared_from_this<CurlTransport> {
 public:
  explicit CurlTransport(TransportSettings settings)
      : s_(std::move(settings)),
        proxy_env_(ProxyEnvironment::FromEnvironment()),
        pool_(PoolLimits{
            .max_conns_per_host = s_.MaxConnsPerHost,
            .max_idle_per_host =
                s_.MaxIdleConnsPerHost > 0 ? s_.MaxIdleConnsPerHost : kDefaultIdlePerHost,
            .max_idle_total = s_.MaxIdleConns,
            .idle_timeout = s_.IdleConnTimeout,
        }) {
    curlGlobalInit();
  }

  Result<Response> RoundTrip(const Context& ctx, Request req) override;

  // The transfer's error in the host's terms: gathers what libcurl and the dialer know of the
  // failure (whether the headers had arrived tells a dial or TLS failure from one while the body
  // streams) and maps it with TransferError.
  Error transferError(Handle& h, const ParsedURL& u, bool via_proxy) const;
  // Runs the transfer until `ready` holds, it ends, or a context or time limit ends it.
  template <class Pred>
  Status drive(Handle& h, const ParsedURL& u, const Context& ctx, const Context* read_ctx,
               Pred ready) const;
  void release(std::unique_ptr<Handle> h, bool reusable);
  // Closes the connections idle for IdleConnTimeout or longer; returns when the next one will be,
  // if any is left.
  std::optional<Clock::time_point> closeExpiredIdle(Clock::time_point now);
  // The reaper's appointment with this transport in clock ticks (0: none); written under the
  // reaper's lock, read without it so that most releases take no process-wide lock.
  std::atomic<Clock::rep> reap_at{0};

 private:
  void configureHandle(Handle& h, const ParsedURL& u, const std::string& proxy) const;
  Status setup(Handle& h, const Context& ctx, Request& req, const ParsedURL& u,
               const std::string& proxy);
  Status phaseTimers(Handle& h, const ParsedURL& u) const;

  const TransportSettings s_;
  const ProxyEnvironment proxy_env_;
  ConnectionPool<Handle> pool_;
};

// Closes idle connections when their time-out passes, whether or not their client is used again:
// one thread for the process, woken at the next transport's earliest expiry rather than on a tick.
class IdleReaper {
 public:
  static IdleReaper& Get() {
    // Never destroyed, and its thread never joined: transports may park connections until the
    // process ends, and the thread holds nothing but weak references.
    static IdleReaper* reaper = new IdleReaper;
    return *reaper;
  }

  void Schedule(CurlTransport& t, Clock::time_point at) {
    const Clock::rep ticks = at.time_since_epoch().count();
    const auto booked = [&] {
      const Clock::rep current = t.reap_at.load(std::memory_order_relaxed);
      return current != 0 && current <= ticks;
    };
    if (booked()) return;
    std::lock_guard lock(mu_);
    if (booked()) return;
    t.reap_at.store(ticks, std::memory_order_relaxed);
    const bool earliest = due_.empty() || at < due_.begin()->first;
    due_.emplace(at, t.weak_from_this());
    if (!started_) {
      started_ = true;
      std::thread([this] { run(); }).detach();
    } else if (earliest) {
      wake_.notify_one();
    }
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (due_.empty()) {
        wake_.wait(lock);
        continue;
      }
      const auto at = due_.begin()->first;
      if (Clock::now() < at) {
        wake_.wait_until(lock, at);
        continue;
      }
      std::shared_ptr<CurlTransport> t = due_.begin()->second.lock();
      due_.erase(due_.begin());
      // A later, earlier appointment replaced this one; only the current one runs.
      if (t == nullptr ||
          t->reap_at.load(std::memory_order_relaxed) != at.time_since_epoch().count())
        continue;
      t->reap_at.store(0, std::memory_order_relaxed);
      lock.unlock();
      const std::optional<Clock::time_point> next = t->closeExpiredIdle(Clock::now());
      if (next) Schedule(*t, *next);
      t.reset();  // the last owner may be this thread; the transport then closes here, unlocked
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::multimap<Clock::time_point, std::weak_ptr<CurlTransport>> due_;
  bool started_ = false;
};

namespace {

class CurlBody final : public BodyReader {
 public:
  CurlBody(std::shared_ptr<CurlTransport> transport, std::unique_ptr<Handle> handle,
           const Context& ctx, ParsedURL&& url, bool via_proxy)
      : transport_(std::move(transport)),
        h_(std::move(handle)),
        ctx_(ctx),
        url_(std::move(url)),
        via_proxy_(via_proxy) {}
  ~CurlBody() override {
    Close();
    if (read_total_ >= kLargeBody) MemoryTrim::Get().AfterLargeBody();
  }

  Result<size_t> Read(const Context& ctx, std::span<char> out) override {
    if (failure_) return Unexpected(*failure_);
    if (!h_)
      return at_end_ ? Result<size_t>(0) : fail(NewError("http: read on closed response body"));
    if (out.empty()) return 0;
    if (h_->overflow_off < h_->overflow.size()) {
      const size_t n = std::min(out.size(), h_->overflow.size() - h_->overflow_off);
      std::memcpy(out.data(), h_->overflow.data() + h_->overflow_off, n);
      h_->overflow_off += n;
      if (h_->overflow_off == h_->overflow.size()) {
        h_->overflow.clear();
        h_->overflow_off = 0;
      }
      read_total_ += n;
      return n;
    }
    h_->target = out;
    h_->target_filled = 0;
    if (h_->paused) {
      h_->paused = false;
      curl_easy_pause(h_->easy, CURLPAUSE_CONT);
    }
    Status st = Ok();
    if (h_->target_filled == 0 && !h_->done) {
      st = transport_->drive(*h_, url_, ctx_, &ctx, [this] { return h_->target_filled > 0; });
    }
    const size_t n = h_->target_filled;
    h_->target = {};
    h_->target_filled = 0;
    read_total_ += n;
    if (n > 0) return n;
    if (!st) return fail(st.error());
    if (h_->result != CURLE_OK) return fail(transport_->transferError(*h_, url_, via_proxy_));
    // Read to the end: the connection goes back to the pool at once.
    at_end_ = true;
    releaseHandle(true);
    return 0;
  }

  void Close() override {
    if (h_) releaseHandle(h_->done && h_->result == CURLE_OK);
  }

 private:
  Result<size_t> fail(Error err) {
    failure_ = err;
    if (h_) releaseHandle(false);
    return Unexpected(std::move(err));
  }
  void releaseHandle(bool reusable) {
    h_->detach();
    transport_->release(std::move(h_), reusable);
  }

  std::shared_ptr<CurlTransport> transport_;
  std::unique_ptr<Handle> h_;
  Context ctx_;  // the request's context: its deadline covers the body too
  ParsedURL url_;
  bool via_proxy_;
  bool at_end_ = false;
  size_t read_total_ = 0;  // bytes handed to the reader
  std::optional<Error> failure_;
};

}  // namespace

void CurlTransport::release(std::unique_ptr<Handle> h, bool reusable) {
  h->dial.Release();
  // What arrived before the reader asked for it: an idle connection of every data source would
  // otherwise keep the storage of its last small answer.
  std::string().swap(h->overflow);
  if (const auto expires = pool_.Release(std::move(h), reusable))
    IdleReaper::Get().Schedule(*this, *expires);
}

std::optional<Clock::time_point> CurlTransport::closeExpiredIdle(Clock::time_point now) {
  return pool_.CloseExpiredIdle(now);
}

// Options that stay the same for every exchange of a pooled handle (its pool key fixes the
// proxy), set once: resetting and re-setting them per request cost more than the request.
void CurlTransport::configureHandle(Handle& h, const ParsedURL& u, const std::string& proxy) const {
  CURL* e = h.easy;
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, h.errbuf);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onWrite);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &h);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &h);
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, onPrereq);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, &h);
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kReceiveBufferSize);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);

  if (s_.KeepAlive >= 0ns) {
    // As the host's dialer does, 0 means the system's usual 15 s probe interval.
    const long secs =
        s_.KeepAlive == 0ns ? 15L : std::max(1L, static_cast<long>(s_.KeepAlive / 1s));
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, secs);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, secs);
  }
  // Our own loop enforces the dial and handshake limits separately; this is only a backstop. A
  // dialer runs inside libcurl's open-socket hook under its own time limit, which this one must
  // not cut short.
  // libcurl's own limit covers dial and handshake together (300 s when unset), so it must not be
  // shorter than both of ours, or than a year when either has none.
  if (!s_.Dialer) {
    const auto backstop = s_.DialTimeout > 0ns && s_.TLSHandshakeTimeout > 0ns
                              ? s_.DialTimeout + s_.TLSHandshakeTimeout + 1s
                              : std::chrono::nanoseconds(std::chrono::hours(24 * 365));
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, millis(backstop));
  }
  const long idle_secs = s_.IdleConnTimeout > 0ns
                             ? std::max(1L, static_cast<long>(s_.IdleConnTimeout / 1s))
                             : 365L * 24 * 3600;
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, idle_secs);
  curl_easy_setopt(e, CURLOPT_EXPECT_100_TIMEOUT_MS, millis(s_.ExpectContinueTimeout));
  // An empty proxy text also stops libcurl from reading the environment on its own.
  curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());
  // Without a proxy, libcurl's no-proxy list decides nothing, yet it would read no_proxy and
  // NO_PROXY from the environment on every request; an empty list spares that. With a proxy,
  // libcurl still reads the environment's list, as it always has.
  if (proxy.empty()) curl_easy_setopt(e, CURLOPT_NOPROXY, "");
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (s_.Dialer) {
    const DialTarget target = dialTarget(u, proxy);
    h.dial.Install(e, s_.Dialer, target.host, target.port);
  } else {
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &h);
  }

  // TLS towards the target.
  const TLSConfig& tls = s_.TLS;
  curl_easy_setopt(e, CURLOPT_SSLVERSION, curlSslVersion(tls.MinVersion, tls.MaxVersion));
  if (tls.InsecureSkipVerify) {
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
  } else {
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, tls.ServerName.empty() ? 2L : 0L);
    if (!tls.ServerName.empty()) {
      curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, onSslCtx);
      curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, const_cast<std::string*>(&tls.ServerName));
    }
  }
  if (!tls.RootCAs.empty()) {
    curl_blob blob{const_cast<char*>(tls.RootCAs.data()), tls.RootCAs.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
    curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);  // the given pool replaces the system roots
  }
  if (!tls.ClientCertificate.empty() && !tls.ClientKey.empty()) {
    curl_blob cert{const_cast<char*>(tls.ClientCertificate.data()), tls.ClientCertificate.size(),
                   CURL_BLOB_NOCOPY};
    curl_blob key{const_cast<char*>(tls.ClientKey.data()), tls.ClientKey.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(e, CURLOPT_SSLCERT_BLOB, &cert);
    curl_easy_setopt(e, CURLOPT_SSLCERTTYPE, "PEM");
    curl_easy_setopt(e, CURLOPT_SSLKEY_BLOB, &key);
    curl_easy_setopt(e, CURLOPT_SSLKEYTYPE, "PEM");
  }
  h.configured = true;
}

Status CurlTransport::setup(Handle& h, const Context& ctx, Request& req, const ParsedURL& u,
                            const std::string& proxy) {
  CURL* e = h.easy;
  if (!h.configured) configureHandle(h, u, proxy);
  h.resetExchange();
  if (s_.Dialer) h.dial.Begin(ctx);
  h.tls = u.scheme == "https";
  h.start = Clock::now();
  // libcurl parses and copies the URL it is given; a data source mostly asks the same one again.
  if (h.url != req.url) {
    curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
    h.url = req.url;
  }

  // Method and body.
  // NUL-terminated either way, so it can go to libcurl as it is.
  const std::string_view method =
      req.method.empty() ? std::string_view("GET") : std::string_view(req.method);
  h.request_body = std::move(req.body);
  bool sends_body = false;
  // The previous exchange's method must not carry over: HTTPGET clears NOBODY and POST. A plain
  // GET after a plain GET finds both already so.
  const bool plain_get = method == "GET" && h.request_body.empty();
  if (!plain_get || !h.plain_get_set) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, nullptr);
  }
  h.plain_get_set = plain_get;
  if (method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (method != "GET" || !h.request_body.empty()) {
    if (!h.request_body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, h.request_body.data());
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(h.request_body.size()));
      sends_body = true;
    }
    if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.data());
  }

  // Headers, each checked: a CR or LF in outside input must not start a header of its own.
  const auto addLine = [&h](std::initializer_list<std::string_view> parts) {
    h.header_offsets.push_back(h.header_text.size());
    for (std::string_view part : parts) h.header_text.append(part);
    h.header_text.push_back('\0');
  };
  // The names are canonical map keys, so libcurl's defaults below are told apart while walking.
  bool has_accept = false, has_expect = false, has_content_type = false;
  for (const auto& [key, values] : req.header.All()) {
    const std::string_view name = key;
    if (name == "Host") continue;  // the request's host field decides, as the URL does
    has_accept = has_accept || name == "Accept";
    has_expect = has_expect || name == "Expect";
    has_content_type = has_content_type || name == "Content-Type";
    if (!validHeaderName(name))
      return Unexpected(NewError("net/http: invalid header field name " + Quote(name)));
    for (const std::string& value : values) {
      if (!validHeaderValue(value))
        return Unexpected(NewError("net/http: invalid header field value for " + Quote(name)));
      if (value.empty()) {
        addLine({name, ";"});
      } else {
        addLine({name, ": ", value});
      }
    }
  }
  if (!req.host.empty()) {
    if (!validHeaderValue(req.host) || req.host.find(' ') != std::string::npos)
      return Unexpected(NewError("http: invalid Host header"));
    addLine({"Host: ", req.host});
  }
  // libcurl's own defaults that the host's client does not send.
  if (!has_accept) addLine({"Accept:"});
  // libcurl asks for a 100-continue only before a body it uploads.
  if (sends_body && !has_expect) addLine({"Expect:"});
  if (sends_body && !has_content_type) addLine({"Content-Type:"});
  // The text is complete, so the nodes can point into it.
  const size_t count = h.header_offsets.size();
  h.header_list.resize(count);
  for (size_t i = 0; i < count; ++i) {
    h.header_list[i].data = h.header_text.data() + h.header_offsets[i];
    h.header_list[i].next = i + 1 < count ? &h.header_list[i + 1] : nullptr;
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, count > 0 ? h.header_list.data() : nullptr);
  return Ok();
}

// The dial and the TLS handshake each have their own limit. libcurl times its connect phase as a
// whole, TLS included, so the end of the TCP connect is taken from its count of connections made,
// which rises as soon as the socket is connected.
Status CurlTransport::phaseTimers(Handle& h, const ParsedURL& u) const {
  const auto now = Clock::now();
  if (!h.prereq) {
    if (!h.tcp_connected) {
      long connects = 0;
      curl_easy_getinfo(h.easy, CURLINFO_NUM_CONNECTS, &connects);
      if (connects > 0) {
        h.tcp_connected = true;
        h.tcp_connected_at = now;
      }
    }
    if (!h.tcp_connected) {
      if (s_.DialTimeout > 0ns && !s_.Dialer && now - h.start > s_.DialTimeout)
        return Unexpected(MakeError<NetError>("dial", "tcp", u.HostPort(),
                                              std::vector<Error>{IoTimeout()}, true));
    } else if (h.tls && s_.TLSHandshakeTimeout > 0ns &&
               now - h.tcp_connected_at > s_.TLSHandshakeTimeout) {
      return Unexpected(
          MakeError<TimeoutError>("net/http: TLS handshake timeout", std::vector<Error>{}));
    }
    return Ok();
  }
  if (!h.headers_done && s_.ResponseHeaderTimeout > 0ns &&
      now - h.prereq_at > s_.ResponseHeaderTimeout)
    return Unexpected(MakeError<TimeoutError>("net/http: timeout awaiting response headers",
                                              std::vector<Error>{}));
  return Ok();
}

template <class Pred>
Status CurlTransport::drive(Handle& h, const ParsedURL& u, const Context& ctx,
                            const Context* read_ctx, Pred ready) const {
  for (;;) {
    if (ready() || h.done) return Ok();
    if (ctx.Done()) return ctx.Err();
    if (read_ctx != nullptr && read_ctx->Done()) return read_ctx->Err();
    if (Status st = phaseTimers(h, u); !st) return st;
    int running = 0;
    if (CURLMcode mc = curl_multi_perform(h.multi, &running); mc != CURLM_OK)
      return Unexpected(NewError(curl_multi_strerror(mc)));
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(h.multi, &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        h.done = true;
        h.result = msg->data.result;
      }
    }
    if (ready() || h.done) return Ok();
    auto slice = kPollSlice;
    if (auto deadline = ctx.Deadline()) {
      slice = std::clamp(
          std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()) + 1ms,
          0ms, std::chrono::milliseconds(kPollSlice));
    }
    curl_multi_poll(h.multi, nullptr, 0, static_cast<int>(slice.count()), nullptr);
  }
}

Error CurlTransport::transferError(Handle& h, const ParsedURL& u, bool via_proxy) const {
  TransferFailure f;
  f.result = h.result;
  long os_errno = 0;
  curl_easy_getinfo(h.easy, CURLINFO_OS_ERRNO, &os_errno);
  f.os_errno = static_cast<int>(os_errno);
  f.open_errno = h.open_errno;
  f.message = h.errbuf[0] != '\0' ? std::string(h.errbuf) : curl_easy_strerror(h.result);
  curl_easy_getinfo(h.easy, CURLINFO_SSL_VERIFYRESULT, &f.verify_result);
  f.prereq = h.prereq;
  f.headers_done = h.headers_done;
  f.header_overflow = h.header_overflow;
  f.via_proxy = via_proxy;
  if (h.dial.DialError()) f.dial_error = &*h.dial.DialError();
  f.host = u.host;
  f.host_port = u.HostPort();
  f.remote = remoteAddress(h.easy, u);
  f.connection = connectionAddress(h.easy, u);
  f.server_name = s_.TLS.ServerName;
  const bool dial_failed = f.result == CURLE_COULDNT_CONNECT && f.dial_error != nullptr;
  if (const int err = ExhaustedDescriptors(f); err != 0 && !dial_failed)
    warnDescriptorShortage(err);
  return TransferError(f);
}

Result<Response> CurlTransport::RoundTrip(const Context& ctx, Request req) {
  const std::string_view method =
      req.method.empty() ? std::string_view("GET") : std::string_view(req.method);
  auto fail = [&](Error cause) -> Result<Response> {
    return Unexpected(internal::WrapURL(method, req.url, std::move(cause)));
  };
  if (!validHeaderName(method)) return fail(NewError("net/http: invalid method " + Quote(method)));
  auto parsed = url::ParseAbsoluteURL(req.url);
  if (!parsed) {
    if (req.url.find("://") == std::string::npos)
      return fail(NewError("unsupported protocol scheme \"\""));
    return fail(NewError("invalid URL " + Quote(req.url)));
  }
  const ParsedURL& u = *parsed;
  if (u.scheme != "http" && u.scheme != "https")
    return fail(NewError("unsupported protocol scheme " + Quote(u.scheme)));
  if (u.host.empty()) return fail(NewError("http: no Host in request URL"));
  if (ctx.Done()) return fail(ctx.Err().error());

  const std::string proxy = s_.ProxyFromEnvironment ? proxy_env_.ProxyFor(u) : std::string();
  // The pool key, "scheme://host:port" and "|proxy" when there is one, built without allocating
  // (the fmt buffer's append is a call per piece; short keys are copied straight).
  fmt::basic_memory_buffer<char, 256> key;
  char* out = key.data();
  const size_t longest = u.scheme.size() + u.host.size() + std::max<size_t>(u.port.size(), 3) +
                         proxy.size() + std::string_view("://[]:|").size();
  const bool direct = longest <= key.capacity();
  const auto append = [&](std::string_view part) {
    if (direct) {
      std::memcpy(out, part.data(), part.size());
      out += part.size();
    } else {
      key.append(part.data(), part.data() + part.size());
    }
  };
  append(u.scheme);
  append("://");
  const bool v6 = u.host.find(':') != std::string::npos;
  if (v6) append("[");
  append(u.host);
  if (v6) append("]");
  append(":");
  append(!u.port.empty() ? std::string_view(u.port) : u.scheme == "https" ? "443" : "80");
  if (!proxy.empty()) {
    append("|");
    append(proxy);
  }
  const std::string_view pool_key =
      direct ? std::string_view(key.data(), static_cast<size_t>(out - key.data()))
             : std::string_view(key.data(), key.size());
  auto acquired = pool_.Acquire(ctx, pool_key);
  if (!acquired) return fail(acquired.error());
  std::unique_ptr<Handle> h = std::move(*acquired);

  if (Status st = setup(*h, ctx, req, u, proxy); !st) {
    release(std::move(h), true);
    return fail(st.error());
  }
  if (!h->attach()) {
    release(std::move(h), false);
    return fail(NewError("net/http: cannot start the transfer: out of memory or file descriptors"));
  }
  Status st = drive(*h, u, ctx, nullptr, [&] { return h->headers_done; });
  // Once the head is in, a failed transfer is the body's error, reported when it is read.
  if (st && h->done && h->result != CURLE_OK && !h->headers_done)
    st = Unexpected(transferError(*h, u, !proxy.empty()));
  if (st && !h->headers_done)
    st = Unexpected(
        NewError("net/http: HTTP/1.x transport connection broken: malformed HTTP response"));
  if (!st) {
    h->detach();
    release(std::move(h), false);
    return fail(st.error());
  }

  // Built in place in the result, which is returned as it is, not moved out of a local.
  const auto respond = [&]() -> Result<Response> {
    Result<Response> out(std::in_place);
    Response& resp = *out;
    resp.status_code = h->status_code;
    resp.status = std::move(h->status_text);
    resp.proto = std::move(h->proto);
    resp.header = std::move(h->header);
    resp.url = std::move(req.url);
    // The first values of the two, found in one walk: the keys are canonical.
    std::string_view transfer_encoding, cl;
    for (const auto& [key, values] : resp.header.All()) {
      const std::string_view name = key;
      if (values.empty()) continue;
      if (name == "Transfer-Encoding") {
        transfer_encoding = values.front();
      } else if (name == "Content-Length") {
        cl = values.front();
      }
    }
    if (!containsFold(transfer_encoding, "chunked")) {
      int64_t length = 0;
      if (!cl.empty() && cl.size() < 19 &&
          std::all_of(cl.begin(), cl.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
          std::from_chars(cl.data(), cl.data() + cl.size(), length).ec == std::errc())
        resp.content_length = length;
    }
    resp.tls_version = h->tls_version;
    if (method == "HEAD") h->overflow.clear();
    const bool via_proxy = !proxy.empty();
    resp.body = std::make_unique<CurlBody>(shared_from_this(), std::move(h), ctx,
                                           std::move(*parsed), via_proxy);
    return out;
  };
  return respond();
}

}  // namespace internal

Result<RoundTripperPtr> NewTransport(TransportSettings settings) {
  return std::static_pointer_cast<RoundTripper>(
      std::make_shared<internal::CurlTransport>(std::move(settings)));
}

}  // namespace cv::httpclient
