#include "launcher/core/store/parallel_install.h"

#include <algorithm>
#include <chrono>

#include "launcher/core/errors/kinds.h"
#include "launcher/core/platform/atomic_file.h"
#include "launcher/core/platform/open_beneath.h"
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
      slots_(limits_.single) {}

parallelInstall::~parallelInstall() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  abandon_.request_stop();
  slotCv_.notify_all();
  flushCv_.notify_all();
  threads_.clear();  // joins
  // Dropping the entries removes what was downloaded but not committed.
  entries_.clear();
}

const localSources& parallelInstall::localOf(std::size_t j) const {
  static const localSources none;
  return local_ != nullptr && j < local_->size() ? (*local_)[j] : none;
}

parallelInstall::entry& parallelInstall::at(std::size_t j) { return entries_[j % entries_.size()]; }

void parallelInstall::adapt() {
  const int want = source_.multiplexed() ? limits_.multiplexed : limits_.single;
  {
    std::lock_guard lock(mu_);
    if (want != slots_) {
      slots_ = want;
      slotCv_.notify_all();
    }
  }
  for (; started_ < want; ++started_) {
    threads_.emplace_back([this] { receiveLoop(); });
    threads_.emplace_back([this] { flushLoop(); });
  }
}

void parallelInstall::abandonAll() {
  {
    std::lock_guard lock(mu_);
    cancelled_ = true;
  }
  abandon_.request_stop();
  slotCv_.notify_all();
  doneCv_.notify_all();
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
    }
    const File& file = files_[j];
    const std::stop_token abandoned = abandon_.get_token();
    std::optional<Error> last;
    int attempt = 1;
    bool staged = false;
    for (; attempt <= kDownloadAttempts && !staged; ++attempt) {
      if (attempt > 1 && !awaitAttempt(env_, attempt, abandoned)) break;
      if (abandoned.stop_requested()) break;
      Result<stagedFile> st =
          attemptOnce(abandoned, [&] { return stagedFile::download(root_, file, source_, abandoned, localOf(j)); });
      if (!st) {
        last = st.error();
        continue;
      }
      std::lock_guard lock(mu_);
      at(j).staged.emplace(std::move(*st));
      at(j).attempts = attempt;
      at(j).phase = Phase::Flushing;
      flushQueue_.push_back(j);
      flushCv_.notify_one();
      --receiving_;
      slotCv_.notify_all();
      staged = true;
    }
    if (staged) continue;
    std::lock_guard lock(mu_);
    --receiving_;
    slotCv_.notify_all();
    at(j).phase = Phase::Failed;
    at(j).attempts = kDownloadAttempts;
    at(j).err = last ? *last : Error("the download was abandoned");
    doneCv_.notify_all();
  }
}

void parallelInstall::flushLoop() {
  for (;;) {
    std::size_t j = 0;
    std::optional<stagedFile> st;
    {
      std::unique_lock lock(mu_);
      flushCv_.wait(lock, [&] { return stopping_ || !flushQueue_.empty(); });
      // What is still queued stays in its entry, which the destructor drops.
      if (stopping_) return;
      j = flushQueue_.front();
      flushQueue_.pop_front();
      st = std::move(at(j).staged);
      at(j).staged.reset();
    }
    Status s = st->flush(files_[j]);
    std::lock_guard lock(mu_);
    if (s) {
      at(j).staged = std::move(st);
      at(j).phase = Phase::Ready;
    } else {
      at(j).phase = Phase::Failed;
      at(j).err = s.error();
    }
    doneCv_.notify_all();
  }
}

Result<std::int64_t> parallelInstall::install(std::size_t i) {
  const File& file = files_[i];
  // A stop that comes while this file's turn is on ends every download in flight at once; one
  // that came before the turn leaves this file to be installed (the caller checks between
  // files), and only it.
  std::optional<std::stop_callback<std::function<void()>>> onStop;
  if (!stop_.stop_requested()) onStop.emplace(stop_, [this] { abandonAll(); });
  if (most_ == 1) {
    Result<std::int64_t> r = installWithRetry(root_, file, source_, env_, abandon_.get_token(), localOf(i));
    if (!r && abandon_.stop_requested()) return fail(ErrCancelled);
    if (r) noteFolder(installFolderOf(file.Path));
    return r;
  }
  adapt();
  entry e;
  {
    std::unique_lock lock(mu_);
    turn_ = i;
    slotCv_.notify_all();
    doneCv_.wait(lock, [&] { return cancelled_ || at(i).phase == Phase::Ready || at(i).phase == Phase::Failed; });
    // What was downloaded stays in its entry, which the destructor drops.
    if (cancelled_) return fail(ErrCancelled);
    e = std::move(at(i));
    at(i) = entry{};
  }
  if (e.phase == Phase::Failed) {
    if (e.attempts >= kDownloadAttempts) return fail(*e.err);
    return retryFrom(i, e.attempts + 1, *e.err);
  }
  if (Status s = e.staged->commit(file, env_); !s) {
    if (e.attempts >= kDownloadAttempts) return fail(s.error());
    return retryFrom(i, e.attempts + 1, s.error());
  }
  noteFolder(e.staged->folder());
  return file.Size;
}

// A flush or commit that failed takes the next attempts here, as installWithRetry would.
Result<std::int64_t> parallelInstall::retryFrom(std::size_t i, int attempt, Error last) {
  const File& file = files_[i];
  const std::stop_token abandoned = abandon_.get_token();
  for (; attempt <= kDownloadAttempts; ++attempt) {
    if (!awaitAttempt(env_, attempt, abandoned)) return fail(ErrCancelled);
    Result<std::int64_t> r = installFile(root_, file, source_, env_, abandoned, localOf(i));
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
    if (Status s = syncFile(dir->get(), joinInstall(root_, f)); !s) failures.push_back(s.error());
  }
  folders_.clear();
  if (std::optional<Error> e = join(std::move(failures))) return fail(*e);
  return {};
}

}  // namespace vy::core
