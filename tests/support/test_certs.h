// A certificate authority and server certificates made at test time with OpenSSL, for
// loopback HTTPS servers. Values are immutable once made; safe to share between threads.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

struct x509_st;
struct evp_pkey_st;

namespace vy::test {

// A server's certificate and key.
struct TlsIdentity {
  std::shared_ptr<x509_st> cert;
  std::shared_ptr<evp_pkey_st> key;
  // SHA-256 over the DER SubjectPublicKeyInfo of cert, the value a pin holds.
  std::array<std::uint8_t, 32> spkiSha256{};
  std::string certPem;
  std::string keyPem;  // PKCS#8, unencrypted
};

class TestCA {
 public:
  // A fresh P-256 key and a self-signed CA certificate "CN=<commonName>".
  explicit TestCA(std::string_view commonName = "Brimwal Test CA");
  // A CA made before, from its PEM certificate and private key: the one a launcher build was
  // made to trust. Throws std::runtime_error when either cannot be read.
  static TestCA load(const std::filesystem::path& certPem, const std::filesystem::path& keyPem);

  // A certificate for 127.0.0.1 and localhost (subject alternative names), signed by this
  // CA, over a fresh key. Subject: O=<organization>, CN=<commonName> in that DER order.
  [[nodiscard]] TlsIdentity issueServer(std::string_view organization, std::string_view commonName = "localhost") const;
  // The same over the private key in keyPem, so that the certificate's pin is known beforehand.
  [[nodiscard]] TlsIdentity issueServerWithKey(const std::filesystem::path& keyPem, std::string_view organization,
                                               std::string_view commonName = "localhost") const;

  [[nodiscard]] const std::string& pem() const { return pem_; }
  // Writes the CA certificate as PEM and returns path.
  std::filesystem::path writePem(const std::filesystem::path& path) const;

 private:
  struct Empty {};
  explicit TestCA(Empty /*unused*/) {}
  [[nodiscard]] TlsIdentity issue(std::shared_ptr<evp_pkey_st> key, std::string_view organization,
                                  std::string_view commonName) const;

  std::shared_ptr<x509_st> cert_;
  std::shared_ptr<evp_pkey_st> key_;
  std::string pem_;
};

}  // namespace vy::test
