#include "launcher/core/store/delta_download_hash.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "launcher/core/platform/retry_eintr.h"
#include "launcher/core/store/hash_file.h"

namespace vy::core {
namespace {

// Read and hashed at a time: large enough that a read costs little beside its hashing.
constexpr std::int64_t kBlock = std::int64_t{4} << 20;

}  // namespace

followingHash::followingHash(int fd, std::span<const std::int64_t> offsets, std::int64_t fileSize, std::string path)
    : fd_(fd),
      offsets_(offsets),
      fileSize_(fileSize),
      path_(std::move(path)),
      ready_(offsets.size(), false),
      thread_([this] { run(); }) {}

followingHash::~followingHash() {
  abandon();
  if (thread_.joinable()) thread_.join();
}

std::int64_t followingHash::sizeOf(std::size_t piece) const {
  return (piece + 1 < offsets_.size() ? offsets_[piece + 1] : fileSize_) - offsets_[piece];
}

void followingHash::ready(std::size_t piece) {
  std::lock_guard lock(mu_);
  ready_[piece] = true;
  const std::size_t before = front_;
  while (front_ < ready_.size() && ready_[front_]) frontBytes_ += sizeOf(front_++);
  if (front_ != before) moved_.notify_one();
}

void followingHash::abandon() {
  std::lock_guard lock(mu_);
  abandoned_ = true;
  moved_.notify_one();
}

Result<std::string> followingHash::finish() {
  thread_.join();
  if (!result_) return fail(errorf("{}: the hash was abandoned", path_));
  return std::move(*result_);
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
      if (abandoned_) return;
      upto = frontBytes_;
    }
    while (done < upto) {
      const auto want = static_cast<std::size_t>(std::min(upto - done, kBlock));
      std::size_t got = 0;
      while (got < want) {
        const ssize_t r = retryOnEintr([&] {
          return ::pread(fd_, buf.data() + got, want - got, static_cast<off_t>(done + static_cast<std::int64_t>(got)));
        });
        if (r < 0) {
          result_ = fail(lastSysError("read", path_));
          return;
        }
        if (r == 0) {
          result_ = fail(errorf("{}: ends at {} bytes of {}", path_, done + static_cast<std::int64_t>(got), fileSize_));
          return;
        }
        got += static_cast<std::size_t>(r);
      }
      sha.update(std::span<const std::uint8_t>(buf.data(), want));
      done += static_cast<std::int64_t>(want);
    }
  }
  result_ = sha.finishHex();
}

}  // namespace vy::core
