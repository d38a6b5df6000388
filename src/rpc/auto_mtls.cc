/*
 * Builds the TLS material for a gRPC server that demands client certificates. GenerateCertificate
 * makes a key and a self-signed certificate in PEM and DER, ParseCertificatePool reduces PEM input
 * to the certificates that parse, and MutualTlsServerCredentials joins the two, generating a
 * second certificate when the pool is empty. OpenSSL reports failures through a per-thread error
 * queue, which the code empties after use so that one failure does not colour the text of a later
 * one.
 */
#include "rpc/auto_mtls.h"

#include <chrono>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace cv::rpc {
namespace {

template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using PKeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
// BIO_free returns an int, so it does not fit the void (*)(T*) parameter of Deleter; this wrapper
// drops the result.
void bioFree(BIO* b) {
  BIO_free(b);
}
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, bioFree>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;

// Reports the oldest queued error, usually the root cause, and discards the rest. Call it before
// any other OpenSSL call can change the queue.
Error sslError(std::string_view what) {
  unsigned long code = ERR_get_error();
  char buf[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return NewError(std::string(what) + ": " + buf);
}

// The pointer refers to memory the BIO still owns, so the text is copied out before the BIO is
// freed.
std::string bioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

// The certificate is passed as both issuer and subject, as befits a self-signed one. X509_add_ext
// stores a copy, so the extension is freed here whether or not adding it worked.
bool addExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

}  // namespace

Result<Certificate> GenerateCertificate() {
  PKeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return Unexpected(sslError("generate key"));
  X509Ptr cert(X509_new());
  if (!cert) return Unexpected(sslError("new certificate"));
  // The encoded version counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);

  unsigned char serial_bytes[16];
  if (RAND_bytes(serial_bytes, sizeof serial_bytes) != 1) return Unexpected(sslError("serial"));
  BnPtr serial(BN_bin2bn(serial_bytes, sizeof serial_bytes, nullptr));
  if (!serial || BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) == nullptr)
    return Unexpected(sslError("serial"));

  // 262980 hours: thirty years of 365.25 days.
  constexpr long kValidSeconds = 262980L * 3600L;
  // Both ends are shifted back by 30 seconds, so the span stays 946,728,000 seconds while a peer
  // whose clock runs slightly behind still accepts the certificate.
  if (X509_gmtime_adj(X509_getm_notBefore(cert.get()), -30) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(cert.get()), kValidSeconds - 30) == nullptr)
    return Unexpected(sslError("validity"));

  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Corvane"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  // Issuer equal to subject marks the certificate as self-issued, so it can serve as its own root.
  X509_set_issuer_name(cert.get(), name);
  if (X509_set_pubkey(cert.get(), key.get()) != 1) return Unexpected(sslError("public key"));

  // The public key must already be set, because the "hash" subject key identifier is computed from
  // it.
  if (!addExtension(cert.get(), NID_basic_constraints, "critical,CA:TRUE") ||
      !addExtension(cert.get(), NID_key_usage,
                    "critical,digitalSignature,keyEncipherment,keyAgreement,keyCertSign") ||
      !addExtension(cert.get(), NID_ext_key_usage, "serverAuth,clientAuth") ||
      !addExtension(cert.get(), NID_subject_alt_name, "DNS:localhost") ||
      !addExtension(cert.get(), NID_subject_key_identifier, "hash"))
    return Unexpected(sslError("extensions"));
  // Signing comes last because the signature covers every field and extension set above; a later
  // change would invalidate it. X509_sign returns the signature size, and 0 on failure.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) return Unexpected(sslError("sign"));

  Certificate out;
  // With a null pointer i2d_X509 allocates the buffer itself, which is why it is released with
  // OPENSSL_free after the copy.
  unsigned char* der = nullptr;
  int der_len = i2d_X509(cert.get(), &der);
  if (der_len <= 0) return Unexpected(sslError("encode certificate"));
  out.der.assign(reinterpret_cast<const char*>(der), static_cast<size_t>(der_len));
  OPENSSL_free(der);

  BioPtr cert_bio(BIO_new(BIO_s_mem()));
  BioPtr key_bio(BIO_new(BIO_s_mem()));
  if (!cert_bio || !key_bio || PEM_write_bio_X509(cert_bio.get(), cert.get()) != 1 ||
      PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) !=
          1)
    return Unexpected(sslError("encode PEM"));
  out.cert_pem = bioText(cert_bio.get());
  out.key_pem = bioText(key_bio.get());
  return out;
}

CertificatePool ParseCertificatePool(std::string_view pem) {
  CertificatePool pool;
  BioPtr in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  BioPtr out(BIO_new(BIO_s_mem()));
  if (!in || !out) return pool;
  // Read PEM blocks one by one; a block that is not a certificate or does not parse is skipped,
  // as the host's own pool reader does.
  for (;;) {
    // PEM_read_bio allocates all three buffers anew for each block, so they are freed on every
    // pass, skipped blocks included. The first failed read, normally the end of input, ends the
    // loop.
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(in.get(), &name, &header, &data, &len) != 1) break;
    if (std::string_view(name) == "CERTIFICATE") {
      const unsigned char* p = data;
      X509Ptr cert(d2i_X509(nullptr, &p, len));
      // Bytes left over after the certificate disqualify the block. The count rises only after a
      // successful write, so a positive count means there is PEM text to use.
      if (cert && p == data + len && PEM_write_bio_X509(out.get(), cert.get()) == 1) ++pool.count;
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  // Running out of blocks itself queues an error, which sslError would otherwise report as the
  // oldest one later.
  ERR_clear_error();
  pool.pem = bioText(out.get());
  return pool;
}

std::string Base64NoPadding(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  auto byte = [&](size_t k) {
    return static_cast<unsigned char>(bytes[k]);
  };
  // Three bytes form a 24-bit number, read as four 6-bit indexes from the top down.
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    for (int shift : {18, 12, 6, 0}) out += kAlphabet[(v >> shift) & 63];
  }
  size_t rest = bytes.size() - i;
  // One leftover byte gives two characters, two give three; the missing low bits are zero. "M"
  // (0x4D) becomes 0x4D0000, whose top indexes are 19 and 16, giving "TQ".
  if (rest == 1) {
    uint32_t v = byte(i) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (rest == 2) {
    uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

std::string DerToPem(std::string_view der) {
  std::string b64 = Base64NoPadding(der);
  while (b64.size() % 4 != 0) b64 += '=';
  std::string pem = "-----BEGIN CERTIFICATE-----\n";
  // PEM lines hold 64 characters; substr shortens the last one, so 100 characters split into 64
  // and 36.
  for (size_t i = 0; i < b64.size(); i += 64) pem += b64.substr(i, 64) + "\n";
  pem += "-----END CERTIFICATE-----\n";
  return pem;
}

Result<std::shared_ptr<grpc::ServerCredentials>> MutualTlsServerCredentials(
    const Certificate& server, const CertificatePool& pool) {
  grpc::SslServerCredentialsOptions options(
      GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
  options.pem_key_cert_pairs.push_back({server.key_pem, server.cert_pem});
  if (pool.count > 0) {
    options.pem_root_certs = pool.pem;
  } else {
    // Only the certificate is kept as root. Its private key is dropped when this block ends, so no
    // client can hold a certificate signed by it.
    auto nobody = GenerateCertificate();
    if (!nobody) return Unexpected(nobody.error());
    options.pem_root_certs = nobody->cert_pem;
  }
  return grpc::SslServerCredentials(options);
}

}  // namespace cv::rpc
