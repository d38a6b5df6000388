/*
 * Checks generated certificates by reading them back with OpenSSL rather than trusting the
 * generator's own fields. One test goes through a certificate's names, usages, lifetime and its
 * PEM and DER forms. Another feeds generated certificates mixed with bad input to the pool parser,
 * and the last one compares unpadded Base64 with fixed answers.
 */
#include "rpc/auto_mtls.h"

#include <ctime>

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace cv::rpc {
namespace {

// Gives null when `pem` holds no readable certificate. The caller owns the result and must release
// it with X509_free.
X509* parse(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return cert;
}

TEST(GenerateCertificate, IsASelfSignedLocalhostCaForBothSides) {
  auto generated = GenerateCertificate();
  ASSERT_TRUE(generated.has_value()) << generated.error().Text();
  X509* cert = parse(generated->cert_pem);
  ASSERT_NE(cert, nullptr);

  EXPECT_EQ(X509_check_host(cert, "localhost", 0, 0, nullptr), 1);
  EXPECT_EQ(X509_check_host(cert, "example.com", 0, 0, nullptr), 0);
  // Compared with 1 exactly, because OpenSSL has other nonzero answers for certificates that only
  // pass as a CA on weaker grounds.
  EXPECT_EQ(X509_check_ca(cert), 1);
  EXPECT_EQ(X509_check_purpose(cert, X509_PURPOSE_SSL_SERVER, 0), 1);
  EXPECT_EQ(X509_check_purpose(cert, X509_PURPOSE_SSL_CLIENT, 0), 1);
  const uint32_t usage = X509_get_key_usage(cert);
  for (uint32_t bit :
       {KU_DIGITAL_SIGNATURE, KU_KEY_ENCIPHERMENT, KU_KEY_AGREEMENT, KU_KEY_CERT_SIGN})
    EXPECT_TRUE(usage & bit) << bit;
  EXPECT_EQ(X509_check_issued(cert, cert), X509_V_OK);  // self-signed
  EXPECT_EQ(EVP_PKEY_base_id(X509_get0_pubkey(cert)), EVP_PKEY_EC);

  // Valid from just before now for thirty years.
  int days = 0, secs = 0;
  // The span comes back in two parts that must be added. 262980 hours is 30 years of 365.25 days,
  // which is 10957 days and 43200 seconds.
  ASSERT_EQ(ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(cert), X509_get0_notAfter(cert)), 1);
  EXPECT_EQ(days * 86400LL + secs, 262980LL * 3600);
  std::time_t now = std::time(nullptr);
  EXPECT_LT(X509_cmp_time(X509_get0_notBefore(cert), &now), 0);

  BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr);
  EXPECT_LE(BN_num_bits(serial), 128);
  BN_free(serial);

  // The DER form is what the handshake carries; it must be this very certificate.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(generated->der.data());
  // d2i_X509 moves `p` past what it read, hence the separate pointer.
  X509* from_der = d2i_X509(nullptr, &p, static_cast<long>(generated->der.size()));
  ASSERT_NE(from_der, nullptr);
  EXPECT_EQ(X509_cmp(cert, from_der), 0);
  X509_free(from_der);
  X509_free(cert);
}

TEST(ParseCertificatePool, KeepsTheCertificatesThatParse) {
  auto a = GenerateCertificate();
  auto b = GenerateCertificate();
  ASSERT_TRUE(a && b);
  // Well-formed PEM armour around something that is not a certificate, so finding the markers is
  // not enough to be counted.
  const std::string broken =
      "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydA==\n-----END CERTIFICATE-----\n";
  CertificatePool pool = ParseCertificatePool(a->cert_pem + broken + "junk\n" + b->cert_pem);
  EXPECT_EQ(pool.count, 2);
  // The kept blocks stay byte for byte the same and in input order.
  EXPECT_EQ(pool.pem, a->cert_pem + b->cert_pem);
  EXPECT_EQ(ParseCertificatePool("not pem at all").count, 0);
  EXPECT_EQ(ParseCertificatePool(broken).count, 0);
}

TEST(Base64NoPadding, StandardAlphabetWithoutPadding) {
  // Input lengths cover each remainder modulo 3. The last two cases yield "/" and "+", which a
  // URL-style alphabet would replace.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},           {"f", "Zg"},        {"fo", "Zm8"},
      {"foo", "Zm9v"},    {"foob", "Zm9vYg"}, {"\xff\xfe\xfd", "//79"},
      {"\xfb\xff", "+/8"}};
  for (const auto& [in, want] : cases) EXPECT_EQ(Base64NoPadding(in), want) << in;
}

}  // namespace
}  // namespace cv::rpc
