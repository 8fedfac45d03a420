// Whole-file downloads that survive being cut short: a large file is downloaded into a partial
// under .vylauncher/partial, named for its wanted hash and its place, and the bytes known to be
// on stable storage are recorded beside it, so that the next attempt or run asks only for the
// rest. Nothing of a partial is trusted: the whole file is still checked against its signed size
// and hash. No shared state; one partial is used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "launcher/core/errors/error.h"
#include "launcher/core/platform/unique_fd.h"
#include "launcher/core/release/release.h"
#include "launcher/core/source/fetcher.h"
#include "launcher/core/store/hash_file.h"

namespace vy::core {

// Below this a file is downloaded beside its destination as before: what a cut costs is
// less than the partial's own bookkeeping.
inline constexpr std::int64_t kResumeMinBytes = 1024 * 1024;
// The partial is flushed and its record rewritten after every this many bytes: what a power
// loss or a kill costs at most.
inline constexpr std::int64_t kCheckpointBytes = 16 * 1024 * 1024;

// The names of a file's partial and of its record ("<bytes flushed>\n") in the partial folder.
[[nodiscard]] std::string wholePartialName(const File& file);
[[nodiscard]] std::string flushedRecordName(const File& file);

// A file's partial, open for writing at its end, holding held() bytes that an earlier download
// flushed and recorded (0 when new). Opening refuses anything at the name that is not a regular
// file of this user with exactly one link, anything longer than the file, and a partial without
// a record: such a thing is removed and the partial created anew, exclusively.
class partialFile {
 public:
  // destFolder: the open folder of the file's destination; a partial folder on another device
  // fails (the final rename could not cross), as does a folder that cannot be used at all.
  [[nodiscard]] static Result<partialFile> open(std::string_view root, const File& file, int destFolder);

  [[nodiscard]] std::int64_t held() const { return held_; }
  [[nodiscard]] int fd() const { return fd_.get(); }
  [[nodiscard]] int folder() const { return folder_.get(); }
  [[nodiscard]] const std::string& name() const { return name_; }
  [[nodiscard]] const std::string& recordName() const { return record_; }
  [[nodiscard]] const std::string& path() const { return path_; }
  UniqueFd takeFd() { return std::move(fd_); }
  UniqueFd takeFolder() { return std::move(folder_); }

 private:
  UniqueFd folder_;
  UniqueFd fd_;
  std::string name_, record_, path_;
  std::int64_t held_ = 0;
};

// The bytes a download of file would take up from its partial, looked at without changing
// anything: 0 when there is none that opening would keep.
[[nodiscard]] std::int64_t partialHeld(std::string_view root, const File& file);

// Flushes the partial and records n bytes as on stable storage.
[[nodiscard]] Status recordFlushed(int folder, int fd, const std::string& record, std::int64_t n,
                                   const std::string& path);

// Writes a download into a partial: continues after the bytes it held (hashed first) when the
// server sends the rest, starts over when it sends the whole file, and checkpoints as it goes.
class resumeWriter final : public Writer {
 public:
  resumeWriter(int folder, int fd, std::string record, std::string path, std::int64_t held, std::stop_token stop);

  // Reads the held bytes into the digest; when they cannot be read, starts from nothing.
  [[nodiscard]] Status prime();
  [[nodiscard]] Status startAt(std::int64_t at) override;
  [[nodiscard]] Status write(std::span<const std::uint8_t> piece) override;
  [[nodiscard]] std::stop_token cancellation() const override { return stop_; }

  // What is written now flushed and recorded, for a download that broke off.
  [[nodiscard]] Status checkpoint();
  // Everything dropped: the partial emptied and its record removed.
  [[nodiscard]] Status restart();

  // Where the next byte goes; the bytes counted and hashed so far.
  [[nodiscard]] std::int64_t counted() const { return counted_; }
  // Whether this download continued bytes that an earlier one left.
  [[nodiscard]] bool continued() const { return continued_; }
  [[nodiscard]] std::string digest() { return sha_->finishHex(); }

 private:
  int folder_;
  int fd_;
  std::string record_;
  std::string path_;
  std::stop_token stop_;
  std::int64_t held_;
  std::int64_t counted_ = 0;
  std::int64_t recorded_ = 0;
  std::int64_t nextCheckpoint_ = kCheckpointBytes;  // the count at which the next checkpoint comes
  bool continued_ = false;
  bool wrote_ = false;
  std::unique_ptr<Sha256Stream> sha_ = std::make_unique<Sha256Stream>();
};

}  // namespace vy::core
