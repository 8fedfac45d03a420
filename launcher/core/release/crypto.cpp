#include "launcher/core/release/crypto.h"

#include <memory>

#include <openssl/err.h>
#include <openssl/evp.h>

namespace vy::core {
namespace {

constexpr std::size_t kPublicKeySize = 32;
constexpr std::size_t kSignatureSize = 64;

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Stands in for the data pointer of empty input, which OpenSSL may refuse when null.
const std::uint8_t kEmpty = 0;

}  // namespace

Digest sha256(ByteView data) {
  Digest out{};
  unsigned int len = 0;
  // EVP_sha256 picks the CPU's SHA instructions when present. It cannot fail for a
  // built-in digest short of memory exhaustion; the queue is cleared so that nothing
  // stale reaches the next TLS call on this thread.
  if (EVP_Digest(data.empty() ? &kEmpty : data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr) != 1) {
    ERR_clear_error();
    out.fill(0);
  }
  return out;
}

bool isHexText(std::string_view text) {
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

std::string hexEncode(ByteView data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (std::uint8_t b : data) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

bool ed25519Verify(ByteView publicKey, ByteView message, ByteView signature) {
  if (publicKey.size() != kPublicKeySize || signature.size() != kSignatureSize) return false;
  std::unique_ptr<EVP_PKEY, PkeyFree> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), publicKey.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  bool ok = key && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
            EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.empty() ? &kEmpty : message.data(),
                             message.size()) == 1;
  // A refused signature leaves reasons on the thread's error queue; they are not ours to keep.
  if (!ok) ERR_clear_error();
  return ok;
}

}  // namespace vy::core
