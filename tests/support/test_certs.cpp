#include "tests/support/test_certs.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <stdexcept>
#include <utility>

#include "tests/support/temp_dir.h"

namespace vy::test {
namespace {

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificates: ") + what);
}

std::shared_ptr<evp_pkey_st> newKey() {
  EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  check(k != nullptr, "key generation");
  return {k, EVP_PKEY_free};
}

void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

std::shared_ptr<x509_st> newCert(EVP_PKEY* key, X509_NAME* subject) {
  static std::atomic<long> serial{1000};
  X509* c = X509_new();
  check(c != nullptr, "certificate");
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), serial++);
  X509_gmtime_adj(X509_getm_notBefore(c), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c), 7 * 24 * 3600);
  X509_set_pubkey(c, key);
  X509_set_subject_name(c, subject);
  return {c, X509_free};
}

void addEntry(X509_NAME* name, const char* field, std::string_view value) {
  X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value.data()),
                             static_cast<int>(value.size()), -1, 0);
}

std::string bioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

std::string toPem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  return bioText(bio);
}

std::string keyToPem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  return bioText(bio);
}

std::shared_ptr<evp_pkey_st> readKey(const std::filesystem::path& path) {
  const std::string pem = readFile(path.string());
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* k = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  check(k != nullptr, "private key file");
  return {k, EVP_PKEY_free};
}

}  // namespace

TestCA::TestCA(std::string_view commonName) {
  key_ = newKey();
  X509_NAME* name = X509_NAME_new();
  addEntry(name, "CN", commonName);
  cert_ = newCert(key_.get(), name);
  X509_NAME_free(name);
  X509_set_issuer_name(cert_.get(), X509_get_subject_name(cert_.get()));
  addExtension(cert_.get(), cert_.get(), NID_basic_constraints, "critical,CA:TRUE");
  addExtension(cert_.get(), cert_.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  addExtension(cert_.get(), cert_.get(), NID_subject_key_identifier, "hash");
  check(X509_sign(cert_.get(), key_.get(), EVP_sha256()) > 0, "CA signature");
  pem_ = toPem(cert_.get());
}

TestCA TestCA::load(const std::filesystem::path& certPem, const std::filesystem::path& keyPem) {
  TestCA ca{Empty{}};
  ca.pem_ = readFile(certPem.string());
  BIO* bio = BIO_new_mem_buf(ca.pem_.data(), static_cast<int>(ca.pem_.size()));
  X509* c = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  check(c != nullptr, "CA certificate file");
  ca.cert_ = {c, X509_free};
  ca.key_ = readKey(keyPem);
  check(X509_check_private_key(c, ca.key_.get()) == 1, "CA key does not match its certificate");
  return ca;
}

TlsIdentity TestCA::issueServer(std::string_view organization, std::string_view commonName) const {
  return issue(newKey(), organization, commonName);
}

TlsIdentity TestCA::issueServerWithKey(const std::filesystem::path& keyPem, std::string_view organization,
                                       std::string_view commonName) const {
  return issue(readKey(keyPem), organization, commonName);
}

TlsIdentity TestCA::issue(std::shared_ptr<evp_pkey_st> key, std::string_view organization,
                          std::string_view commonName) const {
  TlsIdentity id;
  id.key = std::move(key);
  X509_NAME* name = X509_NAME_new();
  addEntry(name, "O", organization);
  addEntry(name, "CN", commonName);
  id.cert = newCert(id.key.get(), name);
  X509_NAME_free(name);
  X509_set_issuer_name(id.cert.get(), X509_get_subject_name(cert_.get()));
  addExtension(id.cert.get(), cert_.get(), NID_basic_constraints, "critical,CA:FALSE");
  addExtension(id.cert.get(), cert_.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment");
  addExtension(id.cert.get(), cert_.get(), NID_ext_key_usage, "serverAuth");
  addExtension(id.cert.get(), cert_.get(), NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  addExtension(id.cert.get(), cert_.get(), NID_authority_key_identifier, "keyid:always");
  check(X509_sign(id.cert.get(), key_.get(), EVP_sha256()) > 0, "server signature");
  id.certPem = toPem(id.cert.get());
  id.keyPem = keyToPem(id.key.get());

  unsigned char* der = nullptr;
  int n = i2d_PUBKEY(X509_get0_pubkey(id.cert.get()), &der);
  check(n > 0, "public key encoding");
  SHA256(der, static_cast<size_t>(n), id.spkiSha256.data());
  OPENSSL_free(der);
  return id;
}

std::filesystem::path TestCA::writePem(const std::filesystem::path& path) const {
  writeFile(path, pem_);
  return path;
}

}  // namespace vy::test
