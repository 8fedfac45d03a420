#include "launcher/core/store/parallel_install.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "launcher/core/errors/kinds.h"
#include "launcher/core/platform/atomic_file.h"
#include "launcher/core/platform/open_beneath.h"
#include "launcher/core/platform/sync_files.h"
#include "launcher/core/store/download_retry.h"
#include "launcher/core/store/paths.h"

namespace vy::core {

parallelInstall::parallelInstall(std::string_view root, const std::vector<File>& files, fetcher& source,
                                 Environment& env, int slots, std::stop_token stop,
                                 const std::vector<localSources>* local)
    : parallelInstall(root, files, source, env, inFlight{slots, slots}, std::move(stop), local) {}

parallelInstall::parallelInstall(std::string_view root, const std::vector<File>& files, fetcher& source,
                                 Environment& env, inFlight limits, std::stop_token stop,
                                 const std::vector<localSources>* local)
    : root_(root),
      files_(files),
      source_(source),
      env_(env),
      limits_{std::max(1, limits.single), std::max(1, limits.multiplexed)},
      most_(std::max(limits_.single, limits_.multiplexed)),
      stop_(std::move(stop)),
      local_(local),
      // Only the files of the widest window have an entry, so memory does not grow with the list.
      entries_(std::max<std::size_t>(1, std::min(kWindowPerSlot * static_cast<std::size_t>(most_), files.size()))),
      slots_(limits_.single),
      made_(root),
      running_(env) {}

parallelInstall::~parallelInstall() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  abandon_.request_stop();
  slotCv_.notify_all();
  flushCv_.notify_all();
  heldCv_.notify_all();
  threads_.clear();  // joins
  // Dropping the entries removes what was downloaded but not committed.
  entries_.clear();
}

const localSources& parallelInstall::localOf(std::size_t j) const {
  static const localSources none;
  return local_ != nullptr && j < local_->size() ? (*local_)[j] : none;
}

parallelInstall::entry& parallelInstall::at(std::size_t j) { return entries_[j % entries_.size()]; }

bool parallelInstall::adapt() {
  const int want = source_.multiplexed() ? limits_.multiplexed : limits_.single;
  {
    std::lock_guard lock(mu_);
    if (want != slots_) {
      slots_ = want;
      slotCv_.notify_all();
    }
  }
  // A system without threads to spare runs with those that started; download slots only once
  // a disk worker is there to flush what they bring.
  for (; disks_ < std::min(want, kDiskWorkers); ++disks_) {
    Result<BackgroundThread> t = BackgroundThread::start([this](const std::stop_token&) { flushLoop(); });
    if (!t) break;
    threads_.push_back(std::move(*t));
  }
  for (; disks_ > 0 && started_ < want; ++started_) {
    Result<BackgroundThread> t = BackgroundThread::start([this](const std::stop_token&) { receiveLoop(); });
    if (!t) break;
    threads_.push_back(std::move(*t));
  }
  return started_ > 0;
}

void parallelInstall::abandonAll() {
  {
    std::lock_guard lock(mu_);
    cancelled_ = true;
  }
  abandon_.request_stop();
  slotCv_.notify_all();
  doneCv_.notify_all();
  heldCv_.notify_all();
}

bool parallelInstall::mayStart(std::size_t j) const {
  if (cancelled_ || j >= files_.size() || j >= turn_ + window() || receiving_ >= slots_) return false;
  // After a cancellation only the file whose turn has begun is still wanted.
  return !(stop_.stop_requested() && j > turn_);
}

void parallelInstall::receiveLoop() {
  for (;;) {
    std::size_t j = 0;
    {
      std::unique_lock lock(mu_);
      slotCv_.wait(lock, [&] { return stopping_ || nextFree_ >= files_.size() || mayStart(nextFree_); });
      if (stopping_ || nextFree_ >= files_.size()) return;
      j = nextFree_++;
      at(j).phase = Phase::Receiving;
      ++receiving_;
      // A small file waits here while the disk is behind, so what is held stays bounded; with
      // nothing held it goes, whatever its size.
      const File& f = files_[j];
      if (f.Size >= 0 && f.Size <= kHeldMostBytes) {
        heldCv_.wait(lock, [&] { return stopping_ || cancelled_ || held_ == 0 || held_ + f.Size <= kHeldBudgetBytes; });
        held_ += f.Size;
        at(j).reserved = f.Size;
      }
    }
    const File& file = files_[j];
    const std::stop_token abandoned = abandon_.get_token();
    std::optional<Error> last;
    int attempt = 1;
    bool staged = false;
    for (; attempt <= kDownloadAttempts && !staged; ++attempt) {
      if (attempt > 1 && !awaitAttempt(env_, attempt, abandoned)) break;
      if (abandoned.stop_requested()) break;
      Result<stagedFile> st = attemptOnce(abandoned, [&] {
        return stagedFile::download(root_, file, source_, abandoned, localOf(j), {&made_, true});
      });
      if (!st) {
        last = st.error();
        made_.forget(installFolderOf(file.Path));
        continue;
      }
      std::lock_guard lock(mu_);
      at(j).staged.emplace(std::move(*st));
      at(j).attempts = attempt;
      at(j).phase = Phase::Flushing;
      flushQueue_.insert(j);
      flushCv_.notify_one();
      // The slot is this thread's to take again: the others wait for what it waits for.
      --receiving_;
      staged = true;
    }
    if (staged) continue;
    std::lock_guard lock(mu_);
    --receiving_;
    held_ -= std::exchange(at(j).reserved, 0);
    heldCv_.notify_all();
    at(j).phase = Phase::Failed;
    at(j).attempts = kDownloadAttempts;
    at(j).err = last ? *last : Error("the download was abandoned");
    doneCv_.notify_all();
  }
}

// Takes the earliest staged files waiting, up to a batch, writes them and flushes them
// together (one flush of the disk for the batch); each is ready, or failed with its own
// error, only once it is on stable storage.
void parallelInstall::flushLoop() {
  for (;;) {
    std::vector<std::pair<std::size_t, std::optional<stagedFile>>> batch;
    {
      std::unique_lock lock(mu_);
      flushCv_.wait(lock, [&] { return stopping_ || !flushQueue_.empty(); });
      // What is still queued stays in its entry, which the destructor drops.
      if (stopping_) return;
      while (!flushQueue_.empty() && batch.size() < kFlushBatch) {
        const std::size_t j = *flushQueue_.begin();
        flushQueue_.erase(flushQueue_.begin());
        batch.emplace_back(j, std::move(at(j).staged));
        at(j).staged.reset();
      }
    }
    std::vector<Status> flushed(batch.size());
    std::vector<bool> written(batch.size(), false);
    int first = -1;  // a written file of the batch, for the shared sync
    std::string firstPath;
    for (std::size_t k = 0; k < batch.size(); ++k) {
      auto& [j, st] = batch[k];
      flushed[k] = st->prepare(files_[j]);
    }
    // The file system is looked at once, when the first files are there; a file elsewhere (a
    // folder mounted below the root, a partial's folder) is flushed on its own.
    std::call_once(wholeSyncOnce_, [this] { wholeSync_ = wholeSyncDevice(root_); });
    for (std::size_t k = 0; k < batch.size(); ++k) {
      auto& [j, st] = batch[k];
      if (!flushed[k]) continue;
      if (!wholeSync_ || st->device() != wholeSync_) {
        flushed[k] = st->flush(files_[j]);
        continue;
      }
      if (Status s = st->writeOut(); !s) {
        flushed[k] = st->flushed(files_[j], s);
      } else {
        written[k] = true;
        if (first < 0) {
          first = st->descriptor();
          firstPath = st->tempPath();
        }
      }
    }
    const Status shared = first < 0 ? Status{} : syncShared(first, firstPath);
    for (std::size_t k = 0; k < batch.size(); ++k) {
      auto& [j, st] = batch[k];
      if (!written[k]) continue;
      // The shared sync's failure is each file's, under its own name.
      const Status own = shared ? Status{} : fail(sysError(shared.error().sysErrno(), "sync", st->tempPath()));
      flushed[k] = st->flushed(files_[j], own);
    }
    std::lock_guard lock(mu_);
    for (std::size_t k = 0; k < batch.size(); ++k) {
      auto& [j, st] = batch[k];
      held_ -= std::exchange(at(j).reserved, 0);
      if (flushed[k]) {
        at(j).staged = std::move(st);
        at(j).phase = Phase::Ready;
      } else {
        at(j).phase = Phase::Failed;
        at(j).err = flushed[k].error();
      }
    }
    heldCv_.notify_all();
    doneCv_.notify_all();
  }
}

// One sync of the file system serves every batch written out before it began: a batch
// waits for the first sync to begin after it asked, running it itself when none runs.
Status parallelInstall::syncShared(int fd, const std::string& path) {
  std::unique_lock lock(syncMu_);
  const std::uint64_t want = syncBegun_ + 1;
  while (syncEnded_ < want) {
    if (syncRunning_) {
      syncCv_.wait(lock);
      continue;
    }
    syncRunning_ = true;
    const std::uint64_t mine = ++syncBegun_;
    lock.unlock();
    Status s = syncFileSystem(fd, path);
    lock.lock();
    syncRunning_ = false;
    syncEnded_ = mine;
    if (!s) syncFailed_.emplace(mine, s.error());
    syncCv_.notify_all();
  }
  if (const auto it = syncFailed_.find(want); it != syncFailed_.end()) return fail(it->second);
  return {};
}

Result<std::int64_t> parallelInstall::install(std::size_t i) {
  const File& file = files_[i];
  // A stop that comes while this file's turn is on ends every download in flight at once; one
  // that came before the turn leaves this file to be installed (the caller checks between
  // files), and only it.
  std::optional<std::stop_callback<std::function<void()>>> onStop;
  if (!stop_.stop_requested()) onStop.emplace(stop_, [this] { abandonAll(); });
  if (most_ == 1) {
    Result<std::int64_t> r = installInTurn(i);
    if (!r && abandon_.stop_requested()) return fail(ErrCancelled);
    if (r) noteFolder(installFolderOf(file.Path));
    return r;
  }
  if (!adapt()) {
    // No download slot runs beside this thread, so none took this file: it is installed
    // here, at its turn.
    Result<std::int64_t> r = installInTurn(i);
    if (!r && abandon_.stop_requested()) return fail(ErrCancelled);
    if (r) noteFolder(installFolderOf(file.Path));
    return r;
  }
  entry e;
  {
    std::unique_lock lock(mu_);
    // One turn on lets one more file into the window: one slot wakes, not all of them.
    turn_ = i;
    slotCv_.notify_one();
    doneCv_.wait(lock, [&] { return cancelled_ || at(i).phase == Phase::Ready || at(i).phase == Phase::Failed; });
    // What was downloaded stays in its entry, which the destructor drops.
    if (cancelled_) return fail(ErrCancelled);
    e = std::move(at(i));
    at(i) = entry{};
  }
  if (e.phase == Phase::Failed) {
    made_.forget(installFolderOf(file.Path));
    if (e.attempts >= kDownloadAttempts) return fail(*e.err);
    return retryFrom(i, e.attempts + 1, *e.err);
  }
  if (Status s = e.staged->commit(file, running_); !s) {
    made_.forget(installFolderOf(file.Path));
    if (e.attempts >= kDownloadAttempts) return fail(s.error());
    return retryFrom(i, e.attempts + 1, s.error());
  }
  noteFolder(e.staged->folder());
  return file.Size;
}

Result<std::int64_t> parallelInstall::installOnce(std::size_t i, std::stop_token stop) {
  const File& file = files_[i];
  Result<stagedFile> st = stagedFile::download(root_, file, source_, std::move(stop), localOf(i), {&made_, false});
  Status s = !st ? fail(st.error()) : st->flush(file);
  if (s) s = st->commit(file, running_);
  if (!s) {
    made_.forget(installFolderOf(file.Path));
    return fail(s.error());
  }
  return file.Size;
}

// installWithRetry's attempts and pauses, through the folders made for the list.
Result<std::int64_t> parallelInstall::installInTurn(std::size_t i) {
  const std::stop_token abandoned = abandon_.get_token();
  Result<std::int64_t> r = installOnce(i, abandoned);
  for (int attempt = 2; attempt <= kDownloadAttempts && !r; ++attempt) {
    if (!awaitAttempt(env_, attempt, abandoned)) break;
    r = installOnce(i, abandoned);
  }
  return r;
}

// A flush or commit that failed takes the next attempts here, as installWithRetry would.
Result<std::int64_t> parallelInstall::retryFrom(std::size_t i, int attempt, Error last) {
  const File& file = files_[i];
  const std::stop_token abandoned = abandon_.get_token();
  for (; attempt <= kDownloadAttempts; ++attempt) {
    if (!awaitAttempt(env_, attempt, abandoned)) return fail(ErrCancelled);
    Result<std::int64_t> r = installOnce(i, abandoned);
    if (r) {
      noteFolder(installFolderOf(file.Path));
      return r;
    }
    if (abandoned.stop_requested()) return fail(ErrCancelled);
    last = r.error();
  }
  return fail(last);
}

void parallelInstall::noteFolder(const std::string& folder) { folders_.insert(folder); }

Status parallelInstall::flushFolders() {
  // A folder made for a file is itself a new entry of its parent: every folder up to the
  // root is flushed.
  std::set<std::string> all;
  for (const std::string& f : folders_) {
    std::string up = f;
    for (;;) {
      if (!all.insert(up).second) break;
      if (up.empty()) break;
      const std::size_t slash = up.rfind('/');
      up = slash == std::string::npos ? std::string() : up.substr(0, slash);
    }
  }
  std::vector<Error> failures;
  for (const std::string& f : all) {
    Result<FolderFd> dir = openBeneath(root_, f);
    if (!dir) {
      failures.push_back(dir.error());
      continue;
    }
    if (Status s = made_.stillAt(f, *dir); !s) failures.push_back(s.error());
    if (Status s = syncFile(dir->get(), joinInstall(root_, f)); !s) failures.push_back(s.error());
  }
  folders_.clear();
  if (std::optional<Error> e = join(std::move(failures))) return fail(*e);
  return {};
}

}  // namespace vy::core
