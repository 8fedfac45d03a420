// Installing a list of release files with several downloads in flight: slot threads download,
// count and hash (small files into memory, larger ones into their temporary files), a few
// disk workers write and flush them, and the caller's thread commits each file in list order.
// The folders are made once for the whole list. Everything shared is guarded by one mutex;
// install() and flushFolders() are for the one thread that owns the object.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/core/errors/error.h"
#include "launcher/core/platform/background_thread.h"
#include "launcher/core/platform/environment.h"
#include "launcher/core/release/release.h"
#include "launcher/core/source/fetcher.h"
#include "launcher/core/store/install.h"
#include "launcher/core/store/install_folders.h"
#include "launcher/core/store/running_executable.h"

namespace vy::core {

// Downloads in flight at most: single while the source's connections carry one request at a
// time (or it cannot tell), multiplexed while it says that one connection carries many at once
// (HTTP/2), where more in flight hide the link's delay without more connections.
struct inFlight {
  int single = 1;
  int multiplexed = 1;
};

// Threads that create, write and flush files, whatever the number of downloads in flight: a
// disk does no more with more of them, and files created at once in one folder wait for each
// other in the file system.
inline constexpr int kDiskWorkers = 4;
// Files a disk worker writes before it flushes them one after the other, at most.
inline constexpr std::size_t kFlushBatch = 32;
// Small downloads held in memory until a disk worker takes them, at most; a download that
// would pass it waits for the disk.
inline constexpr std::int64_t kHeldBudgetBytes = 16 << 20;

class parallelInstall {
 public:
  // slots: downloads in flight at most (1: each file downloaded at its own turn, on the
  // caller's thread). Nothing starts before the first install(). A stop requested while
  // install() waits ends every download in flight and their retry pauses at once, and that
  // install() fails as cancelled; after a stop requested between two install() calls no
  // download starts past the file whose turn it is.
  // local, when given, holds what the folder already has of files[i] at i (see localSources).
  parallelInstall(std::string_view root, const std::vector<File>& files, fetcher& source, Environment& env, int slots,
                  std::stop_token stop = {}, const std::vector<localSources>* local = nullptr);
  // The number in flight follows the source: each install() asks it whether it multiplexes.
  parallelInstall(std::string_view root, const std::vector<File>& files, fetcher& source, Environment& env,
                  inFlight limits, std::stop_token stop = {}, const std::vector<localSources>* local = nullptr);
  // Ends the downloads still running and removes every temporary file not committed.
  ~parallelInstall();
  parallelInstall(const parallelInstall&) = delete;
  parallelInstall& operator=(const parallelInstall&) = delete;

  // Waits for files[i] and commits it, with the retries of download_retry.h: the attempts a
  // slot made count, and a flush or commit that fails continues here with the next attempt.
  // Called for i = 0, 1, ... in order; after an error no further call is made.
  [[nodiscard]] Result<std::int64_t> install(std::size_t i);
  // Flushes every folder that a committed file's rename (or a folder made for it) changed,
  // so that the installed files survive a crash.
  [[nodiscard]] Status flushFolders();

 private:
  enum class Phase { Waiting, Receiving, Flushing, Ready, Failed };
  struct entry {
    Phase phase = Phase::Waiting;
    std::optional<stagedFile> staged;
    int attempts = 0;
    std::optional<Error> err;
    std::int64_t reserved = 0;  // of the held budget, until its flush
  };

  // The entry of files[j]; shared by j and j + entries_.size(), never alive at once.
  [[nodiscard]] entry& at(std::size_t j);
  // Sets the number in flight from the source and starts the threads it needs; false while
  // no download slot runs (not even one disk worker, or one slot, could start).
  [[nodiscard]] bool adapt();
  // The caller's stop, while an install() waits: ends everything in flight.
  void abandonAll();
  void receiveLoop();
  void flushLoop();
  [[nodiscard]] Status syncShared(int fd, const std::string& path);
  // One attempt at the caller's thread, through the folders made for the list.
  [[nodiscard]] Result<std::int64_t> installOnce(std::size_t i, std::stop_token stop);
  [[nodiscard]] Result<std::int64_t> installInTurn(std::size_t i);
  [[nodiscard]] bool mayStart(std::size_t j) const;
  [[nodiscard]] Result<std::int64_t> retryFrom(std::size_t i, int attempt, Error last);
  void noteFolder(const std::string& folder);
  [[nodiscard]] const localSources& localOf(std::size_t j) const;

  std::string root_;
  const std::vector<File>& files_;
  fetcher& source_;
  Environment& env_;
  const inFlight limits_;
  const int most_;   // the larger limit
  int started_ = 0;  // slot threads started; the owner's thread only
  int disks_ = 0;    // disk workers started; the owner's thread only
  std::stop_token stop_;
  const std::vector<localSources>* local_;

  std::mutex mu_;
  std::condition_variable slotCv_, flushCv_, doneCv_, heldCv_;
  std::vector<entry> entries_;  // a ring over the window
  std::size_t nextFree_ = 0;    // the next file a slot takes
  std::size_t turn_ = 0;        // the file being committed or waited for
  int slots_ = 1;               // downloads in flight at most, now
  int receiving_ = 0;           // downloads in flight
  // Files past the current turn that may have been started: room for a slot to go on while
  // the file at the turn is still flushing or long, yet a bound on the temporary files
  // waiting for their turn (and on the folder descriptors they hold). With small files a flush
  // takes several downloads' time: at twice the slots the slots waited for the turn's flush.
  static constexpr std::size_t kWindowPerSlot = 4;
  [[nodiscard]] std::size_t window() const { return kWindowPerSlot * static_cast<std::size_t>(slots_); }
  bool stopping_ = false;
  bool cancelled_ = false;  // abandonAll() ran
  // Staged files waiting for a disk worker, the earliest in the list first: the turn waits
  // for it.
  std::set<std::size_t> flushQueue_;
  std::int64_t held_ = 0;  // bytes of the held budget taken
  // The downloads' own stop: requested by the caller's stop (see install()) and on
  // destruction; it ends transfers, their writers and the retry pauses.
  std::stop_source abandon_;
  std::vector<BackgroundThread> threads_;

  // The disk workers' shared syncs: begun and ended so far (one at a time), and the failed.
  std::mutex syncMu_;
  std::condition_variable syncCv_;
  std::uint64_t syncBegun_ = 0, syncEnded_ = 0;
  bool syncRunning_ = false;
  std::map<std::uint64_t, Error> syncFailed_;
  // The device whose files share the syncs (see wholeSyncDevice), looked up once.
  std::once_flag wholeSyncOnce_;
  std::optional<dev_t> wholeSync_;

  std::set<std::string> folders_;  // touched by commits; the caller's thread only
  installFolders made_;
  const runningExecutable running_;
};

}  // namespace vy::core
