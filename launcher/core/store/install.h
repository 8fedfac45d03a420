// Installing one release file: streamed into a ".vydl-" temporary file beside its
// destination, counted and hashed while written, flushed, and renamed over the destination
// only when complete and correct. Runs on the caller's thread; calls share nothing but the
// environment (retry pauses, the running executable's path). A stagedFile is owned by one
// thread at a time; its three steps may run on different threads one after the other.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/core/errors/error.h"
#include "launcher/core/platform/environment.h"
#include "launcher/core/platform/unique_fd.h"
#include "launcher/core/release/release.h"
#include "launcher/core/source/fetcher.h"
#include "launcher/core/store/install_folders.h"

namespace vy::core {

// The installer's temporary files: this prefix and kInstallTempRandom characters of
// [A-Za-z0-9], in the destination's own folder.
inline constexpr std::string_view kInstallTempPrefix = ".vydl-";
inline constexpr std::size_t kInstallTempRandom = 6;

// Whether a file name is exactly of the installer's temporary naming.
[[nodiscard]] bool isInstallTempName(std::string_view name);

struct pieceSurvey;
class partialFile;
class runningExecutable;

// Files of at most this size may be held in memory between their download and their
// temporary file (see stageOptions::hold); larger ones stream to disk.
inline constexpr std::int64_t kHeldMostBytes = 256 * 1024;

// How a download that is one of many differs from one on its own.
struct stageOptions {
  // The installation's folders, made once for all of its files; null: made for this file.
  installFolders* folders = nullptr;
  // A whole download of at most kHeldMostBytes is held in memory, counted and hashed as it
  // comes, and written to its temporary file by flush(): the thread that waits for the
  // network then creates no file, and the few threads that flush do all the disk's work.
  bool hold = false;
};

// What the folder may already hold of a file to install, found while planning. Whatever is
// used of it is checked like a download; when it fails the file is downloaded whole.
struct localSources {
  // A release path (of this release or the previous one) whose file is believed to hold
  // exactly the wanted bytes: copied instead of downloaded.
  std::string sameAs;
  // The pieces found of a file with a piece index; none: looked for at the download, when
  // the file has an index and surveyed is false.
  std::shared_ptr<const pieceSurvey> pieces;
  bool surveyed = false;    // the planner looked for pieces (pieces null: none worth it)
  std::int64_t reused = 0;  // the bytes these save the network, as the planner counted them
};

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
  // What local names is used first: a copy of an identical file, then the pieces of a
  // file with a piece index; any failure of those falls back to the whole download, a stop
  // does not.
  [[nodiscard]] static Result<stagedFile> download(std::string_view root, const File& file, fetcher& source,
                                                   std::stop_token stop = {}, const localSources& local = {},
                                                   const stageOptions& how = {});
  // The flush in two halves, for files flushed together: prepare() writes a held download
  // to a new temporary file (with the failures a streamed one would have had there, "temp
  // for" and "download"), sets the mode and starts the write-back; flush() waits for the
  // file to be on stable storage and closes it, after prepare() when that was not called.
  [[nodiscard]] Status prepare(const File& file);
  [[nodiscard]] Status flush(const File& file);
  // flush() for files flushed together, after prepare(): writeOut() writes the file's data
  // and waits for it (see platform's writeOut); once a sync of the whole file system began
  // after it has ended, flushed() ends the flush with that sync's outcome, worded as flush()
  // words it (a failure removes the file).
  [[nodiscard]] Status writeOut();
  [[nodiscard]] Status flushed(const File& file, Status synced);
  [[nodiscard]] int descriptor() const { return fd_.get(); }
  // The device of a temporary file made beside its destination; none for the others.
  [[nodiscard]] std::optional<dev_t> device() const { return device_; }
  [[nodiscard]] const std::string& tempPath() const { return tempPath_; }
  [[nodiscard]] Status commit(const File& file, Environment& env);
  [[nodiscard]] Status commit(const File& file, const runningExecutable& running);
  // Closes and removes the temporary file, if there still is one.
  void discard();

  // The destination's folder relative to the root ("" for the root itself).
  [[nodiscard]] const std::string& folder() const { return folderRel_; }

 private:
  // The copy or whole download into a new temporary file beside the destination.
  [[nodiscard]] Status copyLocal(std::string_view root, const File& file, const std::string& sameAs,
                                 std::stop_token stop);
  // A large file goes through its partial under the launcher's folder, taking up what an
  // earlier attempt left; a small one, or one whose partial cannot be used, beside its
  // destination.
  [[nodiscard]] Status fetchWhole(std::string_view root, const File& file, fetcher& source, std::stop_token stop,
                                  bool hold);
  [[nodiscard]] Status fetchResumable(const File& file, fetcher& source, partialFile partial, std::stop_token stop);
  // A wrong partial goes with its record when the staged file is dropped.
  void dropPartial();
  [[nodiscard]] Status newTemp(const File& file);
  // The held bytes into a new temporary file, then released.
  [[nodiscard]] Status store(const File& file);
  [[nodiscard]] int dir() const { return dirFd_ ? dirFd_->get() : -1; }

  sharedFolder dirFd_;
  // The folder of a piece assembly, which lives apart from the destination; invalid for a
  // temporary file beside it. An assembly is kept when dropped, for the next attempt.
  UniqueFd tempDirFd_;
  bool keepTemp_ = false;
  UniqueFd fd_;
  std::string tempName_;  // empty once committed or removed
  std::string tempPath_;  // for messages
  std::string dest_;
  std::string destName_;
  std::string folderRel_;
  std::string recordName_;  // a partial's record of its flushed bytes, in tempDirFd_
  std::vector<std::uint8_t> held_;
  bool holding_ = false;   // held_ is the file, not yet written
  bool prepared_ = false;  // prepare() went through
  std::optional<dev_t> device_;
};

// The folder relative to root that a release file installs into ("" for the root itself).
[[nodiscard]] std::string installFolderOf(std::string_view releasePath);

// One attempt. On success the byte count is file.Size; a failure leaves the destination
// as it was and no temporary file behind. A stop ends the download as stagedFile's does.
[[nodiscard]] Result<std::int64_t> installFile(std::string_view root, const File& file, fetcher& source,
                                               Environment& env, std::stop_token stop = {},
                                               const localSources& local = {});

// The attempts of installFile that download_retry.h gives, with its pauses (through
// env.pause); the last attempt's error is returned unchanged. A stop ends the current
// attempt and the pause, and no further attempt is made.
[[nodiscard]] Result<std::int64_t> installWithRetry(std::string_view root, const File& file, fetcher& source,
                                                    Environment& env, std::stop_token stop = {},
                                                    const localSources& local = {});

}  // namespace vy::core
