#include "launcher/core/release/trust.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "launcher/core/errors/kinds.h"
#include "launcher/core/release/base64.h"
#include "launcher/core/release/crypto.h"
#include "tests/support/keys.h"
#include "tests/support/temp_dir.h"

namespace vy::core {
namespace {

std::string b64(std::size_t n, std::uint8_t fill = 7) { return base64Encode(Bytes(n, fill)); }

TEST(LoadTrust, BuildsTheStoreFromTheLists) {
  const sign::KeyPair a = test::newKey(), b = test::newKey(), c = test::newKey();
  const std::string pin0 = b64(32, 1), pin1 = b64(32, 2);
  auto t = LoadTrust(
      TrustLists{{a.publicBase64(), b.publicBase64(), a.publicBase64()}, {c.publicBase64()}, {pin1, pin0, pin1}});
  ASSERT_TRUE(t) << t.error().text();
  // The same key listed twice is one entry.
  EXPECT_EQ(t->Keys, test::keyMap({a, b}));
  EXPECT_EQ(t->ContentKeys, test::keyMap({c}));
  // Pins keep build order, repeats included.
  ASSERT_EQ(t->Pins.size(), 3u);
  EXPECT_EQ(base64Encode(t->Pins[0]), pin1);
  EXPECT_EQ(base64Encode(t->Pins[1]), pin0);
  EXPECT_EQ(base64Encode(t->Pins[2]), pin1);
}

TEST(LoadTrust, StopsAtTheFirstBrokenEntry) {
  const std::string key = test::newKey().publicBase64();
  struct Case {
    const char* name;
    TrustLists lists;
    std::string text;
  };
  const Case cases[] = {
      {"release key not base64",
       {{key, "abc!"}, {"!"}, {}},
       "trusted key 1 is not base64: illegal base64 data at input byte 3"},
      {"release key URL-safe",
       {{"-_" + key.substr(2)}, {}, {}},
       "trusted key 0 is not base64: illegal base64 data at input byte 0"},
      {"release key unpadded",
       {{b64(32).substr(0, 43)}, {}, {}},
       "trusted key 0 is not base64: illegal base64 data at input byte 40"},
      {"release key too short", {{b64(31)}, {b64(1)}, {}}, "trusted key 0 is 31 bytes, want 32"},
      {"release key too long", {{key, b64(33)}, {}, {}}, "trusted key 1 is 33 bytes, want 32"},
      {"release key empty", {{""}, {}, {}}, "trusted key 0 is 0 bytes, want 32"},
      {"content key not base64",
       {{key}, {key, "a b="}, {b64(1)}},
       "trusted content key 1 is not base64: illegal base64 data at input byte 1"},
      {"content key too long", {{key}, {b64(48)}, {}}, "trusted content key 0 is 48 bytes, want 32"},
      {"first pin 31 bytes", {{key}, {}, {b64(31)}}, "pin 0 is 31 bytes, want 32"},
      {"pin not base64", {{key}, {}, {b64(32), "Zg"}}, "pin 1 is not base64: illegal base64 data at input byte 0"},
      // The lists are checked before the missing release key is.
      {"bad pin, no release keys", {{}, {key}, {b64(31)}}, "pin 0 is 31 bytes, want 32"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = LoadTrust(c.lists);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().text(), c.text);
    EXPECT_FALSE(is(t.error(), ErrNoTrustedKeys));
  }
}

TEST(LoadTrust, RootKeysAndTheirThreshold) {
  const sign::KeyPair rel = test::newKey(), r1 = test::newKey(), r2 = test::newKey(), r3 = test::newKey();
  const TrustLists lists{{rel.publicBase64()}, {}, {}};
  struct Case {
    const char* name;
    RootLists roots;
    std::string text;  // empty: loads with threshold
    int threshold = 0;
  };
  const Case cases[] = {
      {"none: no key document", {{}, 0}, "", 0},
      {"one key, threshold left out", {{r1.publicBase64()}, 0}, "", 1},
      {"two of three", {{r1.publicBase64(), r2.publicBase64(), r3.publicBase64()}, 2}, "", 2},
      {"three keys, threshold left out",
       {{r1.publicBase64(), r2.publicBase64(), r3.publicBase64()}, 0},
       "root threshold is required with 3 root keys"},
      {"threshold above the keys",
       {{r1.publicBase64(), r2.publicBase64()}, 3},
       "root threshold 3 is not between 1 and 2"},
      // A key listed twice is one key: two entries of it cannot make a threshold of two.
      {"the same key twice", {{r1.publicBase64(), r1.publicBase64()}, 2}, "root threshold 2 is not between 1 and 1"},
      {"threshold without keys", {{}, 1}, "root threshold 1 is set but there is no root key"},
      {"root key not base64",
       {{r1.publicBase64(), "abc!"}, 1},
       "trusted root key 1 is not base64: illegal base64 data at input byte 3"},
      {"root key too short", {{b64(31)}, 1}, "trusted root key 0 is 31 bytes, want 32"},
      {"a release key as root",
       {{rel.publicBase64()}, 1},
       "root key " + rel.keyID() + " is also a release or content key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = LoadTrust(lists, c.roots);
    if (!c.text.empty()) {
      ASSERT_FALSE(t);
      EXPECT_EQ(t.error().text(), c.text);
      continue;
    }
    ASSERT_TRUE(t) << t.error().text();
    EXPECT_EQ(t->RootThreshold, c.threshold);
    EXPECT_EQ(t->RootKeys.size(), c.roots.keys.size());
  }
}

TEST(LoadTrust, RefusesAStoreWithoutReleaseKeys) {
  const std::string key = test::newKey().publicBase64();
  const TrustLists cases[] = {{{}, {}, {}}, {{}, {key}, {}}, {{}, {key}, {b64(32)}}};
  for (const TrustLists& lists : cases) {
    auto t = LoadTrust(lists);
    ASSERT_FALSE(t);
    EXPECT_TRUE(is(t.error(), ErrNoTrustedKeys));
    EXPECT_EQ(t.error().text(), "this launcher ships no trusted signing keys; it was not built for release");
  }
}

TEST(LoadTrust, PlainBuildIsNotBuiltForRelease) {
  if (!builtinTrustLists().releaseKeys.empty()) {
    GTEST_SKIP() << "this build carries release keys (VY_RELEASE_KEYS or launcher/core/trust/release-keys.txt)";
  }
  auto t = LoadTrust();
  ASSERT_FALSE(t);
  EXPECT_TRUE(is(t.error(), ErrNoTrustedKeys));
}

TEST(LoadTrust, BuiltInListsLoadWhenTheBuildCarriesKeys) {
  if (builtinTrustLists().releaseKeys.empty()) GTEST_SKIP() << "plain build: no built-in release keys";
  auto t = LoadTrust();
  ASSERT_TRUE(t) << t.error().text();
  EXPECT_FALSE(t->Keys.empty());
}

TEST(WithContentKeys, AddsKeysUnderTheirIdsAndChains) {
  const sign::KeyPair a = test::newKey(), b = test::newKey();
  Trust t = test::trustWith({a});
  Trust& same = t.WithContentKeys({a.publicKey}).WithContentKeys({b.publicKey, a.publicKey});
  EXPECT_EQ(&same, &t);
  EXPECT_EQ(t.ContentKeys, test::keyMap({a, b}));
  EXPECT_EQ(t.Keys, test::keyMap({a}));  // release keys untouched
}

// A self-signed certificate made with OpenSSL's X509 API around the given key.
struct TestCert {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, &EVP_PKEY_free};
  std::unique_ptr<X509, decltype(&X509_free)> cert{nullptr, &X509_free};
};

TestCert makeCert(EVP_PKEY* key) {
  TestCert out;
  out.key.reset(key);
  if (!key) return out;
  out.cert.reset(X509_new());
  X509* c = out.cert.get();
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), 42);
  X509_gmtime_adj(X509_getm_notBefore(c), 0);
  X509_gmtime_adj(X509_getm_notAfter(c), 3600);
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(c, name);
  X509_set_pubkey(c, key);
  // Ed25519 signs without a separate digest.
  const bool ed = EVP_PKEY_get_id(key) == EVP_PKEY_ED25519;
  if (X509_sign(c, key, ed ? nullptr : EVP_sha256()) <= 0) out.cert.reset();
  return out;
}

Bytes derOf(X509* cert) {
  unsigned char* der = nullptr;
  const int len = i2d_X509(cert, &der);
  Bytes out(der, der + (len > 0 ? len : 0));
  OPENSSL_free(der);
  return out;
}

// The digest computed another way: the SPKI encoded from the key itself, which must also be
// the very bytes inside the certificate.
Bytes spkiFromKey(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  const int len = i2d_PUBKEY(key, &der);
  Bytes out(der, der + (len > 0 ? len : 0));
  OPENSSL_free(der);
  return out;
}

TEST(SPKIHash, IsTheSha256OfTheCertificatesSubjectPublicKeyInfo) {
  struct Case {
    const char* name;
    EVP_PKEY* key;
  };
  const Case cases[] = {
      {"Ed25519", EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")},
      {"EC P-256", EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")},
      {"RSA 2048", EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestCert tc = makeCert(c.key);
    ASSERT_TRUE(tc.cert);
    const Bytes spki = spkiFromKey(tc.key.get());
    const Bytes der = derOf(tc.cert.get());
    ASSERT_FALSE(spki.empty());
    ASSERT_NE(std::search(der.begin(), der.end(), spki.begin(), spki.end()), der.end());

    const Digest want = sha256(spki);
    EXPECT_EQ(SPKIHash(tc.cert.get()), want);
    auto fromDer = SPKIHashDer(der);
    ASSERT_TRUE(fromDer) << fromDer.error().text();
    EXPECT_EQ(*fromDer, want);
  }
}

// The same digest from the openssl command line, the way operators compute pins by hand.
TEST(SPKIHash, MatchesTheOpensslCommandLine) {
  TestCert tc = makeCert(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  ASSERT_TRUE(tc.cert);
  test::TempDir dir;
  const std::string pem = dir / "cert.pem";
  {
    std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new_file(pem.c_str(), "wb"), &BIO_free);
    ASSERT_TRUE(out);
    ASSERT_EQ(PEM_write_bio_X509(out.get(), tc.cert.get()), 1);
  }
  const std::string cmd = "openssl x509 -in '" + pem +
                          "' -pubkey -noout | openssl pkey -pubin -outform DER | openssl dgst -sha256 -binary | "
                          "openssl base64 -A";
  std::unique_ptr<FILE, decltype(&pclose)> p(popen(cmd.c_str(), "r"), &pclose);
  ASSERT_TRUE(p);
  std::string got;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p.get())) got += buf;
  if (got.empty()) GTEST_SKIP() << "the openssl command line tool is not available";
  EXPECT_EQ(base64Encode(SPKIHash(tc.cert.get())), got);
}

TEST(SPKIHash, DerThatIsNoCertificateFails) {
  const Bytes junk = {0x30, 0x03, 0x02, 0x01, 0x01};
  for (ByteView der : {ByteView(junk), ByteView()}) {
    auto d = SPKIHashDer(der);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().text().rfind("parse certificate: ", 0), 0u) << d.error().text();
  }
}

}  // namespace
}  // namespace vy::core
