// Certificates for the proxy tests, made once per test process with the openssl command: a CA, the
// proxy's server certificate (proxy.internal and 127.0.0.1) and a client certificate signed by it,
// and a second CA with a client certificate of its own that the proxy must refuse.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace cv::proxy::test {

// A file that cannot be opened gives an empty string, not an error.
inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct Pki {
  std::filesystem::path dir;
  std::string ca, ca_key, other_ca, proxy_cert, proxy_key, client_cert, client_key, rogue_cert,
      rogue_key;
  std::filesystem::path File(const char* name) const { return dir / name; }

  static const Pki& Get() {
    // Built on the first call and shared by later ones. `cleanup` is constructed after `pki`, so
    // it is destroyed first and can still read `pki.dir` at process exit.
    static const Pki pki = make();
    static const struct Cleanup {
      ~Cleanup() { std::filesystem::remove_all(pki.dir); }
    } cleanup;
    return pki;
  }

 private:
  static Pki make() {
    Pki p;
    // The process id keeps test processes that run at the same time out of each other's directory.
    p.dir = std::filesystem::temp_directory_path() / ("cv-proxy-pki-" + std::to_string(::getpid()));
    std::filesystem::create_directories(p.dir);
    const std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    // Gives shell text, and runs nothing itself. For "proxy" and "ca" it writes proxy.key,
    // proxy.csr and proxy.ext, then has ca.key sign proxy.crt, so the CA's files must be made
    // earlier in the script.
    auto sign = [&](const std::string& name, const std::string& ca, const std::string& ext) {
      return "openssl req " + key + " -keyout " + name + ".key -out " + name +
             ".csr -subj /CN=" + name + " 2>/dev/null; printf '" + ext + "\\n' > " + name +
             ".ext; openssl x509 -req -in " + name + ".csr -CA " + ca + ".crt -CAkey " + ca +
             ".key -CAcreateserial -out " + name + ".crt -days 2 -extfile " + name +
             ".ext 2>/dev/null;";
    };
    // The script is wrapped in double quotes for bash, so its own quoting has to stay single. File
    // names are relative to the `cd`, and `set -e` ends the run at the first failing command.
    const std::string script =
        "set -e; cd '" + p.dir.string() +
        "';"
        "openssl req -x509 " +
        key +
        " -keyout ca.key -out ca.crt -days 2 -subj /CN=proxy-ca 2>/dev/null;"
        "openssl req -x509 " +
        key + " -keyout other.key -out other.crt -days 2 -subj /CN=other-ca 2>/dev/null;" +
        sign("proxy", "ca", "subjectAltName=DNS:proxy.internal,IP:127.0.0.1") +
        sign("client", "ca", "extendedKeyUsage=clientAuth") +
        sign("rogue", "other", "extendedKeyUsage=clientAuth");
    // Aborting here keeps the reads below from returning empty certificates.
    if (std::system(("bash -c \"" + script + "\"").c_str()) != 0) std::abort();
    p.ca = ReadFile(p.File("ca.crt"));
    p.ca_key = ReadFile(p.File("ca.key"));
    p.other_ca = ReadFile(p.File("other.crt"));
    p.proxy_cert = ReadFile(p.File("proxy.crt"));
    p.proxy_key = ReadFile(p.File("proxy.key"));
    p.client_cert = ReadFile(p.File("client.crt"));
    p.client_key = ReadFile(p.File("client.key"));
    p.rogue_cert = ReadFile(p.File("rogue.crt"));
    p.rogue_key = ReadFile(p.File("rogue.key"));
    return p;
  }
};

}  // namespace cv::proxy::test
