#include "tools/release-sign/signing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

#include <chrono>
#include <memory>
#include <string>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "launcher/core/content/launcher_content.h"
#include "launcher/core/errors/kinds.h"
#include "launcher/core/platform/file_io.h"
#include "launcher/core/platform/unique_fd.h"
#include "launcher/core/release/base64.h"
#include "launcher/core/release/release.h"

namespace vy::sign {
namespace {

using core::Bytes;
using core::ByteView;
using core::Error;
using core::fail;

constexpr std::size_t kSeedSize = 32;
constexpr std::size_t kSignatureSize = 64;

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// The oldest reason on OpenSSL's queue, which is then emptied.
std::string opensslReason() {
  // The code is taken before the queue is emptied; leftovers would otherwise show up as the reason
  // of a later failure.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown OpenSSL failure";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// Null when the seed has the wrong length or OpenSSL refuses it, so callers must test the result.
// key.publicKey plays no part here.
Pkey privateKeyOf(const KeyPair& key) {
  if (key.seed.size() != kSeedSize) return nullptr;
  return Pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, key.seed.data(), key.seed.size()));
}

core::Result<KeyPair> keyPairOf(EVP_PKEY* pkey) {
  KeyPair out;
  out.seed.resize(kSeedSize);
  std::size_t seedLen = out.seed.size();
  std::size_t pubLen = out.publicKey.size();
  // Both lengths go in as the buffer's size and come back as the bytes written, so a key of
  // another size is refused.
  if (EVP_PKEY_get_raw_private_key(pkey, out.seed.data(), &seedLen) != 1 || seedLen != kSeedSize ||
      EVP_PKEY_get_raw_public_key(pkey, out.publicKey.data(), &pubLen) != 1 || pubLen != out.publicKey.size()) {
    return fail(Error("read Ed25519 key: " + opensslReason()));
  }
  return out;
}

}  // namespace

std::string KeyPair::publicBase64() const { return core::base64Encode(publicKey); }

core::Result<KeyPair> generateKey() {
  Pkey pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!pkey) return fail(Error("generate Ed25519 key: " + opensslReason()));
  return keyPairOf(pkey.get());
}

core::Status savePrivateKey(const KeyPair& key, const std::string& path) {
  Pkey pkey = privateKeyOf(key);
  if (!pkey) return fail(Error("save key " + path + ": not a usable Ed25519 seed"));
  std::unique_ptr<BIO, BioFree> mem(BIO_new(BIO_s_mem()));
  if (!mem || PEM_write_bio_PrivateKey(mem.get(), pkey.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return fail(Error("encode key: " + opensslReason()));
  }
  char* pem = nullptr;
  const long pemLen = BIO_get_mem_data(mem.get(), &pem);

  // O_EXCL: an operator's existing key is never overwritten, not even through a link.
  core::UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!file.valid()) return fail(core::lastSysError("create", path));
  const int fd = file.get();
  // The umask may only have narrowed 0600, but set it explicitly so the mode never depends on it.
  core::Status st;
  if (::fchmod(fd, 0600) != 0) {
    st = fail(core::lastSysError("chmod", path));
  } else {
    st = core::writeAll(fd, std::string_view(pem, static_cast<std::size_t>(pemLen)), path);
    if (st) st = core::flushFile(fd, path);
  }
  if (core::Status closed = file.close(path); !closed && st) st = closed;
  if (!st) ::unlink(path.c_str());  // a half-written key is worse than none
  OPENSSL_cleanse(pem, static_cast<std::size_t>(pemLen));
  return st;
}

core::Result<KeyPair> loadPrivateKey(const std::string& path) {
  std::unique_ptr<BIO, BioFree> file(BIO_new_file(path.c_str(), "rb"));
  if (!file) {
    // errno is copied before the next call can change it. Should it be 0, ENOENT is reported,
    // since 0 would not read as an error.
    const int err = errno;
    ERR_clear_error();
    return fail(core::sysError(err != 0 ? err : ENOENT, "open", path));
  }
  Pkey pkey(PEM_read_bio_PrivateKey(file.get(), nullptr, nullptr, nullptr));
  if (!pkey) return fail(Error("read key " + path + ": " + opensslReason()));
  // The PEM reader accepts other key types too, RSA for example, so the type is tested before the
  // raw bytes are taken.
  if (EVP_PKEY_get_id(pkey.get()) != EVP_PKEY_ED25519) {
    return fail(Error("read key " + path + ": not an Ed25519 private key"));
  }
  auto pair = keyPairOf(pkey.get());
  if (!pair) return fail(core::prefixed("read key " + path, pair.error()));
  return pair;
}

// Signs in one call and names no digest, because Ed25519 does its own hashing and OpenSSL takes
// its message whole.
Bytes signBytes(const KeyPair& key, ByteView message) {
  Pkey pkey = privateKeyOf(key);
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  Bytes sig(kSignatureSize);
  std::size_t sigLen = sig.size();
  // An empty view may hold a null pointer; this address stands in for it and, with length 0, is
  // not read.
  static const std::uint8_t empty = 0;
  if (!pkey || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &sigLen, message.empty() ? &empty : message.data(), message.size()) != 1 ||
      sigLen != kSignatureSize) {
    // An empty signature can never pass verification, so a broken key fails closed.
    ERR_clear_error();
    return {};
  }
  return sig;
}

// The signature covers the raw document bytes and not their base64 text, so a verifier has to
// decode first. It is made from the seed while the key ID comes from publicKey, so the two must
// belong together.
core::Envelope signReleaseUnchecked(const KeyPair& key, std::string_view releaseJson) {
  const ByteView bytes = core::asBytes(releaseJson);
  return core::Envelope{core::base64Encode(bytes), core::base64Encode(signBytes(key, bytes)), key.keyID()};
}

core::ContentEnvelope signContentUnchecked(const KeyPair& key, std::string_view contentJson) {
  const ByteView bytes = core::asBytes(contentJson);
  return core::ContentEnvelope{core::base64Encode(bytes), core::base64Encode(signBytes(key, bytes)), key.keyID()};
}

core::Result<core::Envelope> signRelease(const KeyPair& key, std::string_view releaseJson) {
  // The launcher's own decoding and checks, so the refusal reads as a launcher would print it.
  if (auto release = core::decodeValidRelease(releaseJson); !release) return fail(release.error());
  // The text is signed as given and not encoded again from the decoded release, so its spacing and
  // field order are kept.
  return signReleaseUnchecked(key, releaseJson);
}

core::Result<core::ContentEnvelope> signContent(const KeyPair& key, std::string_view contentJson) {
  // The decoded content serves only the checks; its expiry can be judged only once decoding has
  // succeeded.
  auto content = core::decodeValidLauncherContent(contentJson);
  if (!content) return fail(content.error());
  // Already expired content would be refused by every launcher that loads it.
  if (content->Expired(std::chrono::system_clock::now())) return fail(core::ErrContentExpired);
  return signContentUnchecked(key, contentJson);
}

}  // namespace vy::sign
