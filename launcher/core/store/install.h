// Installing one release file: streamed into a ".vydl-" temporary file beside its
// destination, counted and hashed while written, flushed, and renamed over the destination
// only when complete and correct. Runs on the caller's thread; calls share nothing but the
// environment (retry pauses, the running executable's path). A stagedFile is owned by one
// thread at a time; its three steps may run on different threads one after the other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>

#include "launcher/core/errors/error.h"
#include "launcher/core/platform/environment.h"
#include "launcher/core/platform/unique_fd.h"
#include "launcher/core/release/release.h"
#include "launcher/core/source/fetcher.h"

namespace vy::core {

// The installer's temporary files: this prefix and kInstallTempRandom characters of
// [A-Za-z0-9], in the destination's own folder.
inline constexpr std::string_view kInstallTempPrefix = ".vydl-";
inline constexpr std::size_t kInstallTempRandom = 6;

// Whether a file name is exactly of the installer's temporary naming.
[[nodiscard]] bool isInstallTempName(std::string_view name);

// One attempt in three steps, so that downloads can overlap: download (the temporary file
// written, counted and hashed, still open), flush (mode set, flushed and closed) and commit
// (the running launcher set aside, the rename). Each failing step removes the temporary
// file; so does dropping a staged file that was not committed.
class stagedFile {
 public:
  stagedFile() = default;
  stagedFile(stagedFile&& other) noexcept;
  stagedFile& operator=(stagedFile&& other) noexcept;
  stagedFile(const stagedFile&) = delete;
  stagedFile& operator=(const stagedFile&) = delete;
  ~stagedFile();

  // Downloads file into a new temporary file and checks its size and hash. Once stop is
  // requested the transfer ends early with an error, even while it waits for the server.
  [[nodiscard]] static Result<stagedFile> download(std::string_view root, const File& file, fetcher& source,
                                                   std::stop_token stop = {});
  [[nodiscard]] Status flush(const File& file);
  [[nodiscard]] Status commit(const File& file, Environment& env);
  // Closes and removes the temporary file, if there still is one.
  void discard();

  // The destination's folder relative to the root ("" for the root itself).
  [[nodiscard]] const std::string& folder() const { return folderRel_; }

 private:
  UniqueFd dirFd_;
  UniqueFd fd_;
  std::string tempName_;  // empty once committed or removed
  std::string tempPath_;  // for messages
  std::string dest_;
  std::string destName_;
  std::string folderRel_;
};

// The folder relative to root that a release file installs into ("" for the root itself).
[[nodiscard]] std::string installFolderOf(std::string_view releasePath);

// One attempt. On success the byte count is file.Size; a failure leaves the destination
// as it was and no temporary file behind. A stop ends the download as stagedFile's does.
[[nodiscard]] Result<std::int64_t> installFile(std::string_view root, const File& file, fetcher& source,
                                               Environment& env, std::stop_token stop = {});

// The attempts of installFile that download_retry.h gives, with its pauses (through
// env.pause); the last attempt's error is returned unchanged. A stop ends the current
// attempt and the pause, and no further attempt is made.
[[nodiscard]] Result<std::int64_t> installWithRetry(std::string_view root, const File& file, fetcher& source,
                                                    Environment& env, std::stop_token stop = {});

}  // namespace vy::core
