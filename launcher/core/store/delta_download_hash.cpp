/*
 * Computes a file's SHA-256 while its pieces land in any order. ready marks a piece and advances a
 * front over the unbroken run of finished pieces from the file's start; run sleeps until that
 * front lies past what it has hashed, then reads up to it. mu_ guards the front and the abandoned
 * flag, while reading and hashing go on unlocked so that ready is not held up.
 */
#include "launcher/core/store/delta_download_hash.h"

#include <algorithm>

#include <fmt/format.h>

#include "launcher/core/platform/file_io.h"
#include "launcher/core/store/hash_file.h"

namespace vy::core {
namespace {

// Read and hashed at a time: large enough that a read costs little beside its hashing.
constexpr std::int64_t kBlock = std::int64_t{1} << 20;

}  // namespace

followingHash::followingHash(int fd, std::span<const std::int64_t> offsets, std::int64_t fileSize, std::string path)
    : fd_(fd), offsets_(offsets), fileSize_(fileSize), path_(std::move(path)), ready_(offsets.size(), false) {}

std::int64_t followingHash::sizeOf(std::size_t piece) const {
  return (piece + 1 < offsets_.size() ? offsets_[piece + 1] : fileSize_) - offsets_[piece];
}

void followingHash::ready(std::size_t piece) {
  std::lock_guard lock(mu_);
  ready_[piece] = true;
  // With pieces at 0, 100 and 250 of a 300-byte file, ready(1) moves nothing, and ready(0) then
  // carries the front to byte 250.
  const std::size_t before = front_;
  while (front_ < ready_.size() && ready_[front_]) frontBytes_ += sizeOf(front_++);
  if (front_ != before) moved_.notify_one();
}

void followingHash::abandon() {
  std::lock_guard lock(mu_);
  abandoned_ = true;
  moved_.notify_one();
}

Result<std::string> followingHash::result() const {
  if (!result_) return fail(errorf("{}: the hash was abandoned", path_));
  return *result_;
}

void followingHash::run() {
  Sha256Stream sha;
  std::vector<std::uint8_t> buf(static_cast<std::size_t>(std::min(kBlock, std::max<std::int64_t>(fileSize_, 1))));
  std::int64_t done = 0;
  while (done < fileSize_) {
    std::int64_t upto = 0;
    {
      std::unique_lock lock(mu_);
      moved_.wait(lock, [&] { return abandoned_ || frontBytes_ > done; });
      // Tested before the front is used, so an abandon wins even when more bytes are ready;
      // result_ stays empty.
      if (abandoned_) return;
      upto = frontBytes_;
    }
    while (done < upto) {
      const auto want = static_cast<std::size_t>(std::min(upto - done, kBlock));
      Result<std::size_t> got = readFullAt(fd_, std::span(buf.data(), want), done, path_);
      if (!got) {
        result_ = fail(got.error());
        return;
      }
      if (*got < want) {
        result_ = fail(errorf("{}: ends at {} bytes of {}", path_, done + static_cast<std::int64_t>(*got), fileSize_));
        return;
      }
      sha.update(std::span<const std::uint8_t>(buf.data(), want));
      done += static_cast<std::int64_t>(want);
    }
  }
  // An empty file gets here without waiting, even if abandoned.
  result_ = sha.finishHex();
}

}  // namespace vy::core
