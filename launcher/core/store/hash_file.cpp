/*
 * Computes SHA-256 digests of files as hex text and compares such texts. HashFile wraps
 * hashRegularFile, which opens the path, checks the kind of file on the open handle and passes the
 * descriptor to hashDescriptor. That loop feeds blocks from the thread's buffer into a
 * Sha256Stream, so memory use does not grow with the file.
 */
#include "launcher/core/store/hash_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include <openssl/evp.h>

#include "launcher/core/platform/atomic_file.h"
#include "launcher/core/platform/file_io.h"
#include "launcher/core/platform/unique_fd.h"

namespace vy::core {
namespace {

// 64 to 256 KiB reads were fastest for SHA-256 streaming; 1 MiB was clearly slower.
constexpr std::size_t kReadBuffer = 128 * 1024;

// One buffer per thread: allocating 128 KiB per file would go through mmap every time.
std::vector<std::uint8_t>& readBuffer() {
  thread_local std::vector<std::uint8_t> buf(kReadBuffer);
  return buf;
}

}  // namespace

struct Sha256Stream::Ctx {
  EVP_MD_CTX* md = nullptr;
};

Sha256Stream::Sha256Stream() : ctx_(std::make_unique<Ctx>()) {
  ctx_->md = EVP_MD_CTX_new();
  // Only allocation can fail here; without a context there is nothing sensible to return.
  if (ctx_->md == nullptr || EVP_DigestInit_ex(ctx_->md, EVP_sha256(), nullptr) != 1) std::abort();
}

Sha256Stream::~Sha256Stream() { EVP_MD_CTX_free(ctx_->md); }

void Sha256Stream::update(std::span<const std::uint8_t> piece) {
  if (!piece.empty()) EVP_DigestUpdate(ctx_->md, piece.data(), piece.size());
}

std::string Sha256Stream::finishHex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx_->md, digest, &len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * len);
  for (unsigned int i = 0; i < len; ++i) {
    // High half first: byte 0xaf gives index 10, then 15, so "af". SHA-256's 32 bytes become 64
    // digits.
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0x0f];
  }
  return out;
}

Result<std::string> hashDescriptor(int fd, std::string_view name) {
  Sha256Stream sha;
  std::vector<std::uint8_t>& buf = readBuffer();
  const std::string path(name);
  for (;;) {
    Result<std::size_t> n = readFull(fd, buf, path);
    if (!n) return fail(n.error());
    sha.update({buf.data(), *n});
    // Relies on readFull returning less than a full buffer only at the end. A file of exactly
    // 131072 bytes takes a second read of 0 bytes, which update ignores; an empty file yields the
    // digest of no data.
    if (*n < buf.size()) break;  // the end of the file
  }
  return sha.finishHex();
}

Result<std::optional<std::string>> hashRegularFile(const std::string& path) {
  Result<OpenedFile> opened = openRegularFile(path, FollowLinks::Yes);
  if (!opened) return fail(opened.error());
  if (!opened->regular()) return std::optional<std::string>();
  // Closes the descriptor on every return below, since hashDescriptor leaves it open.
  const UniqueFd owned(opened->fd);
  const int fd = owned.get();
#ifdef POSIX_FADV_SEQUENTIAL
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
  Result<std::string> digest = hashDescriptor(fd, path);
  if (!digest) return fail(digest.error());
  return std::optional<std::string>(std::move(*digest));
}

Result<std::string> HashFile(const std::string& path) {
  Result<std::optional<std::string>> digest = hashRegularFile(path);
  if (!digest) return fail(digest.error());
  // The outer Result carries open and read errors; an empty optional inside becomes EINVAL here.
  if (!*digest) return fail(sysError(EINVAL, "read " + path + ": not a regular file"));
  return std::move(**digest);
}

bool hashesEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // OR never clears a bit, so one difference persists to the end. Case counts: 'a' ^ 'A' is
    // 0x20, hence unequal.
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

}  // namespace vy::core
