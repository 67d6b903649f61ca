/*
 * Makes short-lived X.509 certificates with OpenSSL, so that tests can run TLS servers without
 * stored keys. Constructing an authority generates a key and a self-signed certificate; issuing
 * then makes a fresh key and a certificate signed by that authority. Both paths build an unsigned
 * certificate first, add the issuer and extensions, and sign last, because the signature covers
 * everything set before it. Results leave as PEM text, while the OpenSSL objects stay owned by
 * smart pointers.
 */
#include "testing/tls/test_certificates.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <stdexcept>

namespace norla_testing {

namespace {

// Turns a failed OpenSSL call into an exception, which the smart pointers below survive without
// leaking.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;

Pkey new_key() {
  Pkey k(EVP_EC_gen("P-256"));
  check(k != nullptr, "key generation");
  return k;
}

// The memory BIO owns the bytes and they are not null-terminated, so they are copied out by length
// before the BIO is freed.
std::string pem_of(X509* x) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  check(PEM_write_bio_X509(bio.get(), x) == 1, "writing a certificate");
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

std::string pem_of(EVP_PKEY* k) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  // The null cipher and password arguments leave the key unencrypted.
  check(PEM_write_bio_PrivateKey(bio.get(), k, nullptr, nullptr, 0, nullptr, nullptr) == 1, "writing a key");
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

// The context lets computed values find their source: "hash" reads the subject's public key and
// "keyid:always" reads the issuer's key identifier. Both must therefore be set before this is
// called.
void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "an extension");
  X509_add_ext(cert, ext, -1);
  // X509_add_ext stores a copy, so this one still has to be freed.
  X509_EXTENSION_free(ext);
}

Cert new_cert(EVP_PKEY* subject_key, const std::string& common_name) {
  // Shared by all authorities in the process, so no two certificates made here get the same serial
  // number.
  static std::atomic<long> serial{1000};
  Cert c(X509_new());
  check(c != nullptr, "a certificate");
  // Versions count from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(c.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c.get()), serial++);
  // Starting an hour in the past tolerates small clock differences; the end is seven days ahead.
  X509_gmtime_adj(X509_getm_notBefore(c.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c.get()), 7L * 24 * 3600);
  X509_set_pubkey(c.get(), subject_key);
  X509_NAME* name = X509_get_subject_name(c.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0);
  return c;
}

}  // namespace

// Defined here so that the header needs no OpenSSL types.
struct TestAuthority::Keys {
  Pkey key;
  Cert cert;
};

TestAuthority::TestAuthority(const std::string& common_name) : keys_(std::make_unique<Keys>()) {
  keys_->key = new_key();
  keys_->cert = new_cert(keys_->key.get(), common_name);
  X509* c = keys_->cert.get();
  // Issuer equals subject, which makes this a self-signed root.
  X509_set_issuer_name(c, X509_get_subject_name(c));
  add_extension(c, c, NID_basic_constraints, "critical,CA:TRUE");
  add_extension(c, c, NID_key_usage, "critical,keyCertSign,cRLSign");
  add_extension(c, c, NID_subject_key_identifier, "hash");
  check(X509_sign(c, keys_->key.get(), EVP_sha256()) > 0, "signing the authority");
  cert_pem_ = pem_of(c);
}

// Defaulted here, where Keys is complete, as unique_ptr needs to delete it.
TestAuthority::~TestAuthority() = default;

IssuedCertificate TestAuthority::issue_server(const std::vector<std::string>& dns_names,
                                              const std::vector<std::string>& ip_addresses) const {
  Pkey key = new_key();
  // The common name is the first DNS name, else the first address, else "server".
  std::string cn = dns_names.empty() ? (ip_addresses.empty() ? "server" : ip_addresses[0]) : dns_names[0];
  Cert c = new_cert(key.get(), cn);
  X509_set_issuer_name(c.get(), X509_get_subject_name(keys_->cert.get()));
  std::string san;
  for (const auto& d : dns_names) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
  for (const auto& a : ip_addresses) san += (san.empty() ? "" : ",") + std::string("IP:") + a;
  add_extension(c.get(), keys_->cert.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_extension(c.get(), keys_->cert.get(), NID_key_usage, "critical,digitalSignature");
  add_extension(c.get(), keys_->cert.get(), NID_ext_key_usage, "serverAuth");
  add_extension(c.get(), keys_->cert.get(), NID_authority_key_identifier, "keyid:always");
  if (!san.empty()) add_extension(c.get(), keys_->cert.get(), NID_subject_alt_name, san);
  check(X509_sign(c.get(), keys_->key.get(), EVP_sha256()) > 0, "signing a server certificate");
  return IssuedCertificate{pem_of(c.get()), pem_of(key.get())};
}

}  // namespace norla_testing
