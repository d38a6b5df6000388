/*
 * Takes the proxy settings from the environment and decides, per target URL, which proxy to use.
 * FromEnvironment stores the normalised proxy URLs and the raw exclusion list, so later changes to
 * the environment do not affect an existing object. ProxyFor picks a proxy by scheme and then
 * looks for a reason to skip it; an empty result means a direct connection.
 */
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <arpa/inet.h>

#include "core/strings.h"
#include "httpclient/proxy_env_internal.h"

namespace cv::httpclient::internal {
namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

std::string firstSet(const char* upper, const char* lower, bool skip_upper) {
  if (!skip_upper) {
    // A variable that is set but empty counts as unset, so the lower-case name still gets its
    // turn.
    if (std::string v = env(upper); !v.empty()) return v;
  }
  return env(lower);
}

// A proxy written without a scheme is an HTTP proxy; socks5 names are resolved by the proxy.
std::string normalizeProxyURL(std::string_view value) {
  std::string v(TrimSpace(value));
  if (v.empty()) return v;
  const auto sep = v.find("://");
  if (sep == std::string::npos) return "http://" + v;
  const std::string scheme = ToLower(std::string_view(v).substr(0, sep));
  if (scheme == "socks5") return "socks5h" + v.substr(sep);
  if (scheme != "http" && scheme != "https" && scheme != "socks5h") return "http://" + v;
  return v;
}

// Bytes are in network order; an IPv4 address fills just the first four.
struct IpAddr {
  int family = 0;
  unsigned char bytes[16] = {};
};

bool parseIp(const std::string& text, IpAddr& out) {
  if (inet_pton(AF_INET, text.c_str(), out.bytes) == 1) {
    out.family = AF_INET;
    return true;
  }
  if (inet_pton(AF_INET6, text.c_str(), out.bytes) == 1) {
    out.family = AF_INET6;
    return true;
  }
  return false;
}

bool prefixMatches(const IpAddr& net, const IpAddr& ip, int bits) {
  if (net.family != ip.family) return false;
  const int total = net.family == AF_INET ? 32 : 128;
  if (bits < 0 || bits > total) return false;
  for (int i = 0; i < bits / 8; ++i)
    if (net.bytes[i] != ip.bytes[i]) return false;
  // Whole-byte prefixes must end here: for /128 the next line would read bytes[16], past the
  // array.
  if (bits % 8 == 0) return true;
  const unsigned char mask = static_cast<unsigned char>(0xff << (8 - bits % 8));
  return (net.bytes[bits / 8] & mask) == (ip.bytes[bits / 8] & mask);
}

bool matchesEntry(std::string entry, const std::string& host, const std::string& port,
                  const IpAddr* host_ip) {
  if (auto slash = entry.find('/'); slash != std::string::npos) {
    IpAddr net;
    // Address ranges apply to hosts written as IP addresses; a host name is not resolved to test
    // it.
    if (host_ip == nullptr || !parseIp(entry.substr(0, slash), net)) return false;
    return prefixMatches(net, *host_ip, std::atoi(entry.c_str() + slash + 1));
  }
  std::string entry_port;
  if (!entry.empty() && entry.front() == '[') {
    auto close = entry.find(']');
    if (close == std::string::npos) return false;
    if (close + 1 < entry.size() && entry[close + 1] == ':') entry_port = entry.substr(close + 2);
    entry = entry.substr(1, close - 1);
  } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
    // Exactly one colon means host:port. A bare IPv6 address has at least two and stays whole;
    // with a port it needs brackets, as in "[2001:db8::1]:8080".
    auto colon = entry.find(':');
    entry_port = entry.substr(colon + 1);
    entry = entry.substr(0, colon);
  }
  if (!entry_port.empty() && entry_port != port) return false;
  IpAddr entry_ip;
  if (parseIp(entry, entry_ip)) {
    return host_ip != nullptr &&
           prefixMatches(entry_ip, *host_ip, entry_ip.family == AF_INET ? 32 : 128);
  }
  if (entry.starts_with("*.")) entry.erase(0, 1);
  // "*.example.com" has become ".example.com" and matches subdomains but not example.com itself.
  if (entry.starts_with(".")) return host.size() > entry.size() && host.ends_with(entry);
  // A plain "example.com" matches itself and its subdomains. The added dot keeps "myexample.com"
  // from matching.
  return host == entry || (host.size() > entry.size() && host.ends_with("." + entry));
}

}  // namespace

ProxyEnvironment ProxyEnvironment::FromEnvironment() {
  // In a CGI process HTTP_PROXY may come from a client's "Proxy:" header, so only the lower-case
  // form is trusted there.
  const bool cgi = std::getenv("REQUEST_METHOD") != nullptr;
  ProxyEnvironment e;
  e.http_proxy = normalizeProxyURL(firstSet("HTTP_PROXY", "http_proxy", cgi));
  e.https_proxy = normalizeProxyURL(firstSet("HTTPS_PROXY", "https_proxy", false));
  e.no_proxy = firstSet("NO_PROXY", "no_proxy", false);
  return e;
}

std::string ProxyEnvironment::ProxyFor(const url::AbsoluteURL& target) const {
  // Any scheme other than https uses the HTTP proxy setting.
  const std::string& proxy = target.scheme == "https" ? https_proxy : http_proxy;
  if (proxy.empty()) return {};
  const std::string host = ToLower(target.host);
  // Loopback hosts are reached directly, whether or not the exclusion list names them.
  if (host.empty() || url::IsLoopbackHost(host)) return {};
  IpAddr ip;
  const bool is_ip = parseIp(host, ip);
  const std::string port = target.PortOrDefault();
  for (std::string_view raw : Split(no_proxy, ",")) {
    std::string entry = ToLower(TrimSpace(raw));
    if (entry.empty()) continue;
    if (entry == "*") return {};
    // Host and entry are both lower-cased by now, as matchesEntry compares exactly. The null
    // pointer tells it that the host is a name.
    if (matchesEntry(entry, host, port, is_ip ? &ip : nullptr)) return {};
  }
  return proxy;
}

}  // namespace cv::httpclient::internal
