#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "proxy/tls_config_internal.h"

namespace cv::proxy::internal {
namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// The BIO reads straight from the string without copying it, so the text must outlive the BIO and
// stay unchanged.
BioPtr memBio(const std::string& text) {
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

struct PemBlock {
  std::string type;
  bool has_headers = false;
  std::string der;
};

// Every PEM block of `text` in order; text between blocks is skipped.
std::vector<PemBlock> pemBlocks(const std::string& text) {
  std::vector<PemBlock> blocks;
  auto bio = memBio(text);
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    // A failed read ends the loop, whether at the end of the input or at a damaged block, so
    // blocks behind a damaged one are not returned. Reaching the end also queues an error, which
    // is why the queue is cleared below.
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
    blocks.push_back({name, header != nullptr && *header != '\0',
                      std::string(reinterpret_cast<char*>(data), static_cast<size_t>(len))});
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  ERR_clear_error();
  return blocks;
}

X509Ptr parseCertificate(const PemBlock& block) {
  // d2i_X509 moves the pointer it is given past the bytes it has read, so it gets a copy. A null
  // result means the block did not parse.
  const auto* p = reinterpret_cast<const unsigned char*>(block.der.data());
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(block.der.size())));
  ERR_clear_error();
  return cert;
}

// Stricter than addCertificates: text that opens with a key is refused even if a certificate
// follows, and so is text without blocks.
bool firstBlockIsCertificate(const std::vector<PemBlock>& blocks) {
  return !blocks.empty() && blocks.front().type == "CERTIFICATE";
}

// Adds every certificate block that parses, as a pool built from PEM does; returns how many.
int addCertificates(X509_STORE* store, const std::vector<PemBlock>& blocks) {
  int added = 0;
  for (const PemBlock& block : blocks) {
    if (block.type != "CERTIFICATE" || block.has_headers) continue;
    X509Ptr cert = parseCertificate(block);
    // The store takes its own reference, so cert may be freed at the end of each round. Of three
    // certificates whose second does not parse, two are added and the call still succeeds.
    if (cert && X509_STORE_add_cert(store, cert.get()) == 1) ++added;
    ERR_clear_error();
  }
  return added;
}

Error pathError(const char* op, const std::string& path, int errno_value) {
  Error cause = MakeError<SyscallError>(errno_value);
  return WrapWithText(fmt::format("{} {}: {}", op, path, cause.Text()), {cause});
}

// Reads until read returns 0, so the size need not be known beforehand. An empty file gives an
// empty string, not an error; the PEM checks of the callers turn it down.
Result<std::string> readFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Unexpected(pathError("open", path, errno));
  std::string out;
  char buf[16 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n == 0) return out;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Unexpected(pathError("read", path, errno));
    out.append(buf, static_cast<size_t>(n));
  }
}

// Never asks for a pass phrase: an encrypted key simply does not load.
int noPassword(char*, int, int, void*) {
  return -1;
}

// The client certificate (leaf first, then its chain) and key, as the host's key-pair loader
// checks them.
Status useKeyPair(SSL_CTX* ctx, const std::string& cert_pem, const std::string& key_pem) {
  std::vector<X509Ptr> chain;
  for (const PemBlock& block : pemBlocks(cert_pem)) {
    if (block.type != "CERTIFICATE") continue;
    X509Ptr cert = parseCertificate(block);
    if (!cert) return Unexpected(NewError("tls: failed to parse certificate"));
    chain.push_back(std::move(cert));
  }
  if (chain.empty())
    return Unexpected(NewError("tls: failed to find any PEM data in certificate input"));

  bool key_block = false;
  for (const PemBlock& block : pemBlocks(key_pem)) {
    const std::string_view type = block.type;
    key_block = key_block || type == "PRIVATE KEY" || type.ends_with(" PRIVATE KEY");
  }
  if (!key_block) return Unexpected(NewError("tls: failed to find any PEM data in key input"));
  auto key_bio = memBio(key_pem);
  std::unique_ptr<EVP_PKEY, PKeyFree> key(
      PEM_read_bio_PrivateKey(key_bio.get(), nullptr, noPassword, nullptr));
  ERR_clear_error();
  if (!key) return Unexpected(NewError("tls: failed to parse private key"));
  if (X509_check_private_key(chain.front().get(), key.get()) != 1) {
    ERR_clear_error();
    return Unexpected(NewError("tls: private key does not match public key"));
  }
  if (SSL_CTX_use_certificate(ctx, chain.front().get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx, key.get()) != 1)
    return Unexpected(TlsQueueError("tls: failed to use client certificate"));
  for (size_t i = 1; i < chain.size(); ++i) SSL_CTX_add1_chain_cert(ctx, chain[i].get());
  ERR_clear_error();
  return Ok();
}

}  // namespace

Result<SslCtxPtr> NewProxyTLSContext(const config::ClientCfg& cfg) {
  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()), SslCtxFree());
  if (!ctx) return Unexpected(TlsQueueError("tls: cannot create context"));
  X509_STORE* store = X509_STORE_new();
  SSL_CTX_set_cert_store(ctx.get(), store);  // the context owns it; no system roots

  // Inline roots win: once one is present, the file paths are ignored, those of the client
  // certificate and key included. Every root entry must yield at least one certificate.
  if (!cfg.RootCAsVals.empty()) {
    for (const std::string& value : cfg.RootCAsVals) {
      const auto blocks = pemBlocks(value);
      if (!firstBlockIsCertificate(blocks)) return Unexpected(NewError("root ca is invalid"));
      if (addCertificates(store, blocks) == 0)
        return Unexpected(NewError("failed to append CA certificate to pool"));
    }
    if (Status st = useKeyPair(ctx.get(), cfg.ClientCertVal, cfg.ClientKeyVal); !st)
      return Unexpected(st.error());
  } else if (!cfg.RootCAs.empty()) {
    for (const std::string& path : cfg.RootCAs) {
      auto pem = readFile(path);
      if (!pem) return Unexpected(pem.error());
      const auto blocks = pemBlocks(*pem);
      if (!firstBlockIsCertificate(blocks)) return Unexpected(NewError("root ca is invalid"));
      if (addCertificates(store, blocks) == 0)
        return Unexpected(NewError("failed to append CA certificate " + path));
    }
    auto cert = readFile(cfg.ClientCert);
    if (!cert) return Unexpected(cert.error());
    auto key = readFile(cfg.ClientKey);
    if (!key) return Unexpected(key.error());
    if (Status st = useKeyPair(ctx.get(), *cert, *key); !st) return Unexpected(st.error());
  } else {
    return Unexpected(NewError("one or more root ca are required"));
  }

  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION);
  // Without this a client finishes the handshake even if verification fails. The expected name is
  // set per connection by Socks5Dialer.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  // A peer that drops the connection without close_notify ends the stream like one that sends it.
  SSL_CTX_set_options(ctx.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
  // Partial writes let SSL_write_ex return after one record, say 16384 of 20000 bytes; the pump
  // then moves its offset on and sends the remaining 3616.
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  return ctx;
}

}  // namespace cv::proxy::internal
