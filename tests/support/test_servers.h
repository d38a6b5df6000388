// Local peers for the tests of the network code: raw-socket servers whose handler plays a hostile
// or odd peer (an HTTP server, a SOCKS proxy), certificates made with the openssl command, and a
// tinyproxy on a free port.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <signal.h>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <unistd.h>
#include <vector>

#include <sys/socket.h>
#include <sys/wait.h>

#include "support/loopback.h"

namespace cv::test {

inline std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A TCP listener on 127.0.0.1 that runs `handler(fd)` on its own thread for each connection and
// ends the connection (the peer reads its end) when the handler returns.
class RawServer {
 public:
  using Handler = std::function<void(int fd)>;
  explicit RawServer(Handler handler) : handler_(std::move(handler)) {
    fd_ = listenLoopback(64, port_);
    accept_thread_ = std::thread([this] { acceptLoop(); });
  }
  ~RawServer() {
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    accept_thread_.join();
    std::lock_guard lock(mu_);
    for (int c : conns_) ::shutdown(c, SHUT_RDWR);
    for (auto& t : workers_) t.join();
    for (int c : conns_) ::close(c);
  }
  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string url(std::string_view path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  int connections() const { return accepted_.load(); }
  const std::atomic<bool>& stopping() const { return stopping_; }

  // Reads until the end of a request head; false when the peer closed first.
  static bool readHead(int fd, std::string* head = nullptr) {
    std::string buf;
    char c[4096];
    while (buf.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(fd, c, sizeof c, 0);
      if (n <= 0) return false;
      buf.append(c, static_cast<size_t>(n));
    }
    if (head) *head = buf;
    return true;
  }
  // Returns once the peer closed the connection (or the server stopped).
  static void waitClosed(int fd) {
    char c[4096];
    while (::recv(fd, c, sizeof c, 0) > 0) {
    }
  }
  // Exactly n bytes; empty when the peer closed first.
  static std::string readExactly(int fd, size_t n) {
    std::string out(n, '\0');
    for (size_t got = 0; got < n;) {
      const ssize_t r = ::recv(fd, out.data() + got, n - got, 0);
      if (r <= 0) return {};
      got += static_cast<size_t>(r);
    }
    return out;
  }
  static bool sendAll(int fd, std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

 private:
  void acceptLoop() {
    while (!stopping_) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      ++accepted_;
      std::lock_guard lock(mu_);
      conns_.push_back(c);
      workers_.emplace_back([this, c] {
        handler_(c);
        // Closed only in the destructor, which shuts down every connection it knows: a number
        // closed here could by then name another socket of the test.
        ::shutdown(c, SHUT_RDWR);
      });
    }
  }

  Handler handler_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::thread accept_thread_;
  std::mutex mu_;
  std::vector<int> conns_;
  std::vector<std::thread> workers_;
};

// A CA, a server certificate for graphite.internal and localhost signed by it, a client
// certificate signed by it, and a second CA that signed nothing the server shows.
struct TestPki {
  std::filesystem::path dir;
  std::string ca, server_cert, server_key, client_cert, client_key, other_ca;

  static const TestPki& Get() {
    static const TestPki pki = make();
    return pki;
  }

 private:
  static TestPki make() {
    TestPki p;
    p.dir = std::filesystem::temp_directory_path() /
            ("cv-httpclient-pki-" + std::to_string(::getpid()));
    std::filesystem::create_directories(p.dir);
    const std::string d = p.dir.string();
    const std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    const std::string script =
        "set -e; cd '" + d +
        "';"
        "openssl req -x509 " +
        key +
        " -keyout ca.key -out ca.crt -days 2 -subj /CN=test-ca 2>/dev/null;"
        "openssl req -x509 " +
        key +
        " -keyout other.key -out other.crt -days 2 -subj /CN=other-ca 2>/dev/null;"
        "openssl req " +
        key +
        " -keyout server.key -out server.csr -subj /CN=graphite.internal 2>/dev/null;"
        "printf 'subjectAltName=DNS:graphite.internal,DNS:localhost\\n' > server.ext;"
        "openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out server.crt "
        "-days 2 -extfile server.ext 2>/dev/null;"
        "openssl req " +
        key +
        " -keyout client.key -out client.csr -subj /CN=client 2>/dev/null;"
        "printf 'extendedKeyUsage=clientAuth\\n' > client.ext;"
        "openssl x509 -req -in client.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out client.crt "
        "-days 2 -extfile client.ext 2>/dev/null;";
    if (std::system(("bash -c \"" + script + "\"").c_str()) != 0) std::abort();
    p.ca = readFile(p.dir / "ca.crt");
    p.other_ca = readFile(p.dir / "other.crt");
    p.server_cert = readFile(p.dir / "server.crt");
    p.server_key = readFile(p.dir / "server.key");
    p.client_cert = readFile(p.dir / "client.crt");
    p.client_key = readFile(p.dir / "client.key");
    return p;
  }
};

// Debian's tinyproxy in the foreground on a free loopback port.
class TinyProxy {
 public:
  TinyProxy() {
    port_ = freePort();
    conf_ = std::filesystem::temp_directory_path() /
            ("cv-tinyproxy-" + std::to_string(::getpid()) + "-" + std::to_string(port_) + ".conf");
    std::ofstream(conf_) << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\n"
                         << "MaxClients 20\nLogLevel Critical\nViaProxyName \"tinyproxy\"\n"
                         << (::geteuid() == 0 ? "User nobody\nGroup nogroup\n" : "");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execlp("tinyproxy", "tinyproxy", "-d", "-c", conf_.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Ready once it accepts connections.
    for (int i = 0; i < 100 && !accepting(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ~TinyProxy() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    std::filesystem::remove(conf_);
  }
  int port() const { return port_; }
  bool accepting() const { return cv::test::accepting(port_); }

 private:
  int port_ = 0;
  pid_t pid_ = -1;
  std::filesystem::path conf_;
};

}  // namespace cv::test
