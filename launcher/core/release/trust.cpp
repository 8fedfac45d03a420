#include "launcher/core/release/trust.h"

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>

#include <openssl/err.h>
#include <openssl/x509.h>

#include "launcher/core/errors/kinds.h"
#include "launcher/core/release/base64.h"
#include "launcher/core/release/crypto.h"

namespace vy::core {
namespace {

constexpr std::size_t kEntrySize = std::tuple_size_v<Digest>;

// One built-in entry: standard base64 of exactly 32 bytes. what names the list in messages.
Result<Digest> decodeEntry(const std::string& text, std::string_view what, std::size_t i) {
  auto raw = base64Decode(text);
  if (!raw) return fail(prefixed(fmt::format("{} {} is not base64", what, i), raw.error()));
  if (raw->size() != kEntrySize) return fail(errorf("{} {} is {} bytes, want {}", what, i, raw->size(), kEntrySize));
  Digest out{};
  std::copy(raw->begin(), raw->end(), out.begin());
  return out;
}

Status addKeys(KeyMap& into, const std::vector<std::string>& texts, std::string_view what) {
  for (std::size_t i = 0; i < texts.size(); ++i) {
    auto key = decodeEntry(texts[i], what, i);
    if (!key) return fail(key.error());
    into.insert_or_assign(KeyIDFor(*key), *key);
  }
  return {};
}

}  // namespace

Trust& Trust::WithContentKeys(const std::vector<Digest>& keys) {
  for (const Digest& key : keys) ContentKeys.insert_or_assign(KeyIDFor(key), key);
  return *this;
}

Result<Trust> LoadTrust() { return LoadTrust(builtinTrustLists(), builtinRootLists()); }

Result<Trust> LoadTrust(const TrustLists& lists) { return LoadTrust(lists, RootLists{}); }

Result<Trust> LoadTrust(const TrustLists& lists, const RootLists& roots) {
  Trust trust;
  if (auto st = addKeys(trust.Keys, lists.releaseKeys, "trusted key"); !st) return fail(st.error());
  if (auto st = addKeys(trust.ContentKeys, lists.contentKeys, "trusted content key"); !st) return fail(st.error());
  for (std::size_t i = 0; i < lists.pins.size(); ++i) {
    auto pin = decodeEntry(lists.pins[i], "pin", i);
    if (!pin) return fail(pin.error());
    trust.Pins.push_back(*pin);
  }
  if (auto st = addKeys(trust.RootKeys, roots.keys, "trusted root key"); !st) return fail(st.error());
  // A root key that also signs releases or content would let one leaked online key sign
  // the document that decides which keys are valid.
  for (const auto& [id, key] : trust.RootKeys) {
    if (trust.Keys.contains(id) || trust.ContentKeys.contains(id)) {
      return fail(errorf("root key {} is also a release or content key", id));
    }
  }
  const int rootCount = static_cast<int>(trust.RootKeys.size());
  trust.RootThreshold = roots.threshold;
  if (rootCount == 0 && roots.threshold != 0) {
    return fail(errorf("root threshold {} is set but there is no root key", roots.threshold));
  }
  if (rootCount > 0 && roots.threshold == 0) {
    if (rootCount > 1) return fail(errorf("root threshold is required with {} root keys", rootCount));
    trust.RootThreshold = 1;
  }
  if (rootCount > 0 && (trust.RootThreshold < 1 || trust.RootThreshold > rootCount)) {
    return fail(errorf("root threshold {} is not between 1 and {}", trust.RootThreshold, rootCount));
  }
  // Content keys or pins alone do not make a launcher that can install anything.
  if (trust.Keys.empty()) return fail(ErrNoTrustedKeys);
  return trust;
}

Digest SPKIHash(const x509_st* certificate) {
  if (certificate == nullptr) return Digest{};
  const X509_PUBKEY* spki = X509_get_X509_PUBKEY(certificate);
  unsigned char* der = nullptr;
  const int len = i2d_X509_PUBKEY(spki, &der);
  if (len <= 0) {
    // Only on memory exhaustion; an all-zero digest matches no pin.
    ERR_clear_error();
    return Digest{};
  }
  const Digest out = sha256(ByteView(der, static_cast<std::size_t>(len)));
  OPENSSL_free(der);
  return out;
}

Result<Digest> SPKIHashDer(ByteView certificateDer) {
  const unsigned char* p = certificateDer.data();
  std::unique_ptr<X509, decltype(&X509_free)> cert(d2i_X509(nullptr, &p, static_cast<long>(certificateDer.size())),
                                                   &X509_free);
  if (!cert) {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    char reason[256] = "not a DER certificate";
    if (code != 0) ERR_error_string_n(code, reason, sizeof reason);
    return fail(errorf("parse certificate: {}", reason));
  }
  return SPKIHash(cert.get());
}

}  // namespace vy::core
