#include "launcher/core/store/install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <random>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "launcher/core/platform/atomic_file.h"
#include "launcher/core/platform/fault_point.h"
#include "launcher/core/platform/file_io.h"
#include "launcher/core/platform/open_beneath.h"
#include "launcher/core/platform/parent_folder.h"
#include "launcher/core/platform/retry_eintr.h"
#include "launcher/core/release/paths.h"
#include "launcher/core/store/delta_download.h"
#include "launcher/core/store/download_retry.h"
#include "launcher/core/store/hash_file.h"
#include "launcher/core/store/partial_file.h"
#include "launcher/core/store/paths.h"
#include "launcher/core/store/running_executable.h"

namespace vy::core {
namespace {

constexpr std::string_view kTempChars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

struct TempFile {
  int fd;
  std::string name;
};

// A new file named prefix and six random characters in the folder, owner-only. O_EXCL makes
// the creation exclusive and refuses a link planted at the name.
Result<TempFile> createTempAt(int folderFd, const std::string& folder, std::string_view prefix) {
  // The names need only differ, O_EXCL keeps them safe; the clock stands in should the
  // random device be unavailable.
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  auto seed = static_cast<std::uint64_t>(now);
  try {
    seed ^= std::random_device{}();
  } catch (const std::exception&) {
  }
  std::mt19937_64 random(seed);
  std::uniform_int_distribution<std::size_t> pick(0, kTempChars.size() - 1);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name(prefix);
    for (std::size_t i = 0; i < kInstallTempRandom; ++i) name += kTempChars[pick(random)];
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    faultPoint(FileOp::Create, folder, name);
    const int fd = ::openat(folderFd, name.c_str(), flags, 0600);
    if (fd >= 0) return TempFile{fd, std::move(name)};
    if (errno != EEXIST) break;
  }
  return fail(lastSysError("open", fmt::format("{}/{}{}", folder, prefix, std::string(kInstallTempRandom, 'X'))));
}

Error renameError(int err, const std::string& from, const std::string& to) {
  return sysError(err, fmt::format("rename {} {}: {}", from, to, std::strerror(err)));
}

// Hands every piece to the temporary file, then the digest, then the counter; a piece the
// file does not take whole goes no further.
class teeWriter final : public Writer {
 public:
  teeWriter(int fd, const std::string& path, std::stop_token stop) : fd_(fd), path_(path), stop_(std::move(stop)) {}

  Status write(std::span<const std::uint8_t> piece) override {
    if (stop_.stop_requested()) return fail(Error("the download was abandoned"));
    if (counted_ == 0 && !piece.empty()) faultPoint(FileOp::Write, path_);
    if (auto w = writeAll(fd_, piece, path_); !w) return w;
    sha_->update(piece);
    counted_ += static_cast<std::int64_t>(piece.size());
    return {};
  }
  [[nodiscard]] std::stop_token cancellation() const override { return stop_; }
  // A download paused and resumed continues here; one that comes whole again starts over.
  Status startAt(std::int64_t at) override {
    if (at == counted_) return {};
    if (at != 0) return fail(errorf("{}: the download cannot continue at byte {}, it holds {}", path_, at, counted_));
    if (::ftruncate(fd_, 0) != 0) return fail(lastSysError("truncate", path_));
    if (::lseek(fd_, 0, SEEK_SET) < 0) return fail(lastSysError("seek", path_));
    sha_ = std::make_unique<Sha256Stream>();
    counted_ = 0;
    return {};
  }

  [[nodiscard]] std::int64_t counted() const { return counted_; }
  [[nodiscard]] std::string digest() { return sha_->finishHex(); }

 private:
  int fd_;
  const std::string& path_;
  std::stop_token stop_;
  std::unique_ptr<Sha256Stream> sha_ = std::make_unique<Sha256Stream>();
  std::int64_t counted_ = 0;  // the counting writer
};

}  // namespace

bool isInstallTempName(std::string_view name) {
  if (name.size() != kInstallTempPrefix.size() + kInstallTempRandom || !name.starts_with(kInstallTempPrefix)) {
    return false;
  }
  return name.substr(kInstallTempPrefix.size()).find_first_not_of(kTempChars) == std::string_view::npos;
}

std::string installFolderOf(std::string_view releasePath) {
  const std::string rel = cleanRel(isSettingsDefaults(releasePath) ? kSettingsDefaultsName : releasePath);
  const std::size_t slash = rel.rfind('/');
  return slash == std::string::npos ? std::string() : rel.substr(0, slash);
}

stagedFile::stagedFile(stagedFile&& other) noexcept
    : dirFd_(std::move(other.dirFd_)),
      tempDirFd_(std::move(other.tempDirFd_)),
      keepTemp_(other.keepTemp_),
      fd_(std::move(other.fd_)),
      tempName_(std::move(other.tempName_)),
      tempPath_(std::move(other.tempPath_)),
      dest_(std::move(other.dest_)),
      destName_(std::move(other.destName_)),
      folderRel_(std::move(other.folderRel_)),
      recordName_(std::move(other.recordName_)) {
  other.tempName_.clear();
  other.recordName_.clear();
}

stagedFile& stagedFile::operator=(stagedFile&& other) noexcept {
  if (this != &other) {
    discard();
    dirFd_ = std::move(other.dirFd_);
    tempDirFd_ = std::move(other.tempDirFd_);
    keepTemp_ = other.keepTemp_;
    fd_ = std::move(other.fd_);
    tempName_ = std::move(other.tempName_);
    other.tempName_.clear();
    tempPath_ = std::move(other.tempPath_);
    dest_ = std::move(other.dest_);
    destName_ = std::move(other.destName_);
    folderRel_ = std::move(other.folderRel_);
    recordName_ = std::move(other.recordName_);
    other.recordName_.clear();
  }
  return *this;
}

stagedFile::~stagedFile() { discard(); }

void stagedFile::discard() {
  fd_.reset();
  const int at = tempDirFd_.valid() ? tempDirFd_.get() : dirFd_.get();
  // A piece assembly stays for the next attempt or update, which takes up its pieces; the
  // next update's start or its end clears it when nothing wants it any more.
  if (!tempName_.empty() && at >= 0 && !keepTemp_) {
    faultPoint(FileOp::Remove, tempPath_);
    ::unlinkat(at, tempName_.c_str(), 0);
  }
  tempName_.clear();
}

Status stagedFile::newTemp(const File& file) {
  const std::string folder = parentFolder(dest_);
  Result<TempFile> temp = createTempAt(dirFd_.get(), folder, kInstallTempPrefix);
  if (!temp) return fail(prefixed(fmt::format("temp for {}", file.Path), temp.error()));
  fd_.reset(temp->fd);
  tempName_ = temp->name;
  tempPath_ = folder + "/" + temp->name;
  return {};
}

// Checked before the flush: a wrong file is never worth flushing.
template <class Written>
static Status checkWritten(const File& file, Written& out) {
  if (out.counted() != file.Size) {
    return fail(errorf("{}: got {} bytes, release says {}", file.Path, out.counted(), file.Size));
  }
  const std::string got = out.digest();
  if (!hashesEqual(got, file.SHA256)) {
    return fail(errorf("{}: hash mismatch (got {}, want {})", file.Path, got.substr(0, 12),
                       std::string_view(file.SHA256).substr(0, 12)));
  }
  return {};
}

Status stagedFile::fetchWhole(std::string_view root, const File& file, fetcher& source, std::stop_token stop) {
  if (file.Size >= kResumeMinBytes) {
    // Where the partial folder cannot take it, the file comes beside its destination as a
    // small one does.
    if (Result<partialFile> partial = partialFile::open(root, file, dirFd_.get())) {
      return fetchResumable(file, source, std::move(*partial), std::move(stop));
    }
  }
  if (Status s = newTemp(file); !s) return s;
  teeWriter out(fd_.get(), tempPath_, std::move(stop));
  if (Status s = source.Fetch(file.Path, file.SHA256, file.Size, out); !s) {
    return fail(prefixed(fmt::format("download {}", file.Path), s.error()));
  }
  Status written = checkWritten(file, out);
  // A whole body that is not the file: the next attempt asks caches to fetch it anew.
  if (!written) source.distrust(file.SHA256);
  return written;
}

Status stagedFile::fetchResumable(const File& file, fetcher& source, partialFile partial, std::stop_token stop) {
  const std::int64_t held = partial.held();
  fd_ = partial.takeFd();
  tempDirFd_ = partial.takeFolder();
  tempName_ = partial.name();
  tempPath_ = partial.path();
  recordName_ = partial.recordName();
  // A failed attempt leaves the partial for the next one; only a wrong file is removed.
  keepTemp_ = true;
  resumeWriter out(tempDirFd_.get(), fd_.get(), recordName_, tempPath_, held, stop);
  if (Status s = out.prime(); !s) return s;
  // Bytes an earlier download left that turn out wrong cost one download from nothing, not
  // the attempt.
  for (bool again = true;; again = false) {
    // A partial that holds the whole file needs only its check.
    const bool whole = out.counted() == file.Size && file.Size > 0;
    if (Status s = whole ? Status{} : source.FetchFrom(file.Path, file.SHA256, file.Size, out.counted(), out); !s) {
      (void)out.checkpoint();
      return fail(prefixed(fmt::format("download {}", file.Path), s.error()));
    }
    const bool continued = whole || out.continued();
    Status checked = checkWritten(file, out);
    if (checked) return {};
    if (!continued || !again || stop.stop_requested()) {
      dropPartial();
      return checked;
    }
    if (Status s = out.restart(); !s) {
      dropPartial();
      return s;
    }
  }
}

void stagedFile::dropPartial() {
  keepTemp_ = false;
  if (!recordName_.empty() && tempDirFd_.valid()) {
    faultPoint(FileOp::Remove, tempPath_ + ".flushed");
    (void)::unlinkat(tempDirFd_.get(), recordName_.c_str(), 0);
  }
  recordName_.clear();
}

Status stagedFile::copyLocal(std::string_view root, const File& file, const std::string& sameAs, std::stop_token stop) {
  if (!isCleanRel(sameAs)) return fail(errorf("{}: not a release path", sameAs));
  const std::string from = cleanRel(isSettingsDefaults(sameAs) ? kSettingsDefaultsName : sameAs);
  const std::size_t slash = from.rfind('/');
  Result<FolderFd> dir = openBeneath(root, slash == std::string::npos ? "" : from.substr(0, slash));
  if (!dir) return fail(dir.error());
  const std::string name = slash == std::string::npos ? from : from.substr(slash + 1);
  // Not blocked by a FIFO swapped in since the plan; a regular file reads the same.
  const int in = ::openat(dir->get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (in < 0) return fail(lastSysError("open", joinInstall(root, from)));
  const UniqueFd source(in);
  struct stat st {};
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != file.Size) {
    return fail(errorf("{}: not the file wanted", sameAs));
  }
  if (Status s = newTemp(file); !s) return s;
  teeWriter out(fd_.get(), tempPath_, std::move(stop));
  std::vector<std::uint8_t> buf(256 * 1024);
  for (;;) {
    const ssize_t n = retryOnEintr([&] { return ::read(in, buf.data(), buf.size()); });
    if (n < 0) return fail(lastSysError("read", joinInstall(root, from)));
    if (n == 0) break;
    if (Status s = out.write({buf.data(), static_cast<std::size_t>(n)}); !s) return s;
  }
  return checkWritten(file, out);
}

Result<stagedFile> stagedFile::download(std::string_view root, const File& file, fetcher& source, std::stop_token stop,
                                        const localSources& local) {
  const std::string& rel = file.Path;
  stagedFile st;
  st.dest_ = filePath(root, rel);
  // filePath's place relative to the root, walked element by element below.
  const std::string destRel = cleanRel(isSettingsDefaults(rel) ? kSettingsDefaultsName : rel);
  const std::size_t slash = destRel.rfind('/');
  st.destName_ = slash == std::string::npos ? destRel : destRel.substr(slash + 1);

  // Everything below happens relative to this descriptor, so a symbolic link below the root
  // (there now or swapped in later) never takes the file elsewhere.
  st.folderRel_ = slash == std::string::npos ? "" : destRel.substr(0, slash);
  Result<FolderFd> dir = makeBeneath(root, st.folderRel_, 0755);
  if (!dir) return fail(prefixed(fmt::format("make dir for {}", rel), dir.error()));
  st.dirFd_ = std::move(*dir);

  const auto cancelled = [&] { return stop.stop_requested(); };
  // What the folder holds comes first; a failure of it costs only the download it saved.
  if (!local.sameAs.empty()) {
    if (Status s = st.copyLocal(root, file, local.sameAs, stop); s) return st;
    st.discard();
    if (cancelled()) return fail(Error("the download was abandoned"));
  }
  if (file.Chunks) {
    std::shared_ptr<const pieceSurvey> survey = local.pieces;
    if (!survey && !local.surveyed) {
      if (Result<pieceSurvey> found = surveyPieces(root, file, source, stop); found && found->worthIt()) {
        survey = std::make_shared<const pieceSurvey>(std::move(*found));
      }
    }
    if (survey) {
      Result<assembledFile> built = assemblePieces(root, file, st.dirFd_.get(), st.destName_, *survey, source, stop);
      if (built) {
        st.fd_ = std::move(built->fd);
        st.tempDirFd_ = std::move(built->folder);
        st.tempName_ = std::move(built->name);
        st.tempPath_ = std::move(built->path);
        st.keepTemp_ = true;
        return st;
      }
    }
    if (cancelled()) return fail(Error("the download was abandoned"));
  }
  if (Status s = st.fetchWhole(root, file, source, std::move(stop)); !s) return fail(s.error());
  return st;
}

Status stagedFile::flush(const File& file) {
  const std::string& rel = file.Path;
  // Set explicitly so that the umask has no say; a failure leaves the owner-only mode. Set
  // through the descriptor, so no name is resolved again, and before the flush, which then
  // covers the mode too.
  faultPoint(FileOp::Chmod, tempPath_);
  (void)::fchmod(fd_.get(), file.Executable ? 0755 : 0644);
  if (Status s = syncFile(fd_.get(), tempPath_); !s) {
    discard();
    return fail(prefixed(fmt::format("flush {}", rel), s.error()));
  }
  if (Status s = fd_.close(tempPath_); !s) {
    discard();
    return fail(prefixed(fmt::format("close {}", rel), s.error()));
  }
  return {};
}

Status stagedFile::commit(const File& file, Environment& env) {
  const std::string& rel = file.Path;
  const int at = dirFd_.get();
  const char* tmpName = tempName_.c_str();
  const std::string& name = destName_;
  const std::string aside = dest_ + ".old";
  const std::string asideName = name + ".old";
  const bool setAside = isRunningExecutable(dest_, env);
  // The running launcher gets the set-aside name as a second link rather than being moved:
  // its own path never goes empty, so a crash before the commit leaves it there, startable.
  // Only where the file system has no hard links is it moved, and put back if the commit fails.
  bool moved = false;
  if (setAside) {
    faultPoint(FileOp::Remove, aside);
    (void)::unlinkat(at, asideName.c_str(), 0);
    faultPoint(FileOp::Create, aside);
    if (::linkat(at, name.c_str(), at, asideName.c_str(), 0) != 0) {
      faultPoint(FileOp::Rename, aside);
      if (::renameat(at, name.c_str(), at, asideName.c_str()) != 0) {
        Error e = renameError(errno, dest_, aside);
        discard();
        return fail(prefixed(fmt::format("set aside the running {}", rel), e));
      }
      moved = true;
    }
  }
  // The rename replaces an old file atomically, so a crash leaves the old or the new one,
  // never none. Only a folder in the way must go first (an empty one can; a full one stays
  // and makes the commit fail). A link at the destination is replaced itself, not followed.
  struct stat st {};
  if (::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
    faultPoint(FileOp::Remove, dest_);
    (void)::unlinkat(at, name.c_str(), AT_REMOVEDIR);
  }
  faultPoint(FileOp::Rename, dest_);
  const int from = tempDirFd_.valid() ? tempDirFd_.get() : at;
  if (::renameat(from, tmpName, at, name.c_str()) != 0) {
    Error e = prefixed(fmt::format("commit {}", rel), renameError(errno, tempPath_, dest_));
    discard();
    if (setAside && !moved) {
      // The running launcher never left its path; its second name goes again.
      faultPoint(FileOp::Remove, aside);
      (void)::unlinkat(at, asideName.c_str(), 0);
    }
    // A moved launcher goes back to its own path: left aside, it could not be started there.
    if (moved) faultPoint(FileOp::Rename, dest_);
    if (moved && ::renameat(at, asideName.c_str(), at, name.c_str()) != 0) {
      Error back = prefixed(fmt::format("put back the running {}", rel), renameError(errno, aside, dest_));
      return fail(*join({e, back}));
    }
    return fail(e);
  }
  tempName_.clear();
  if (!recordName_.empty()) {
    // Its partial is the installed file now; a record left by a crash here names a partial
    // that is gone, which the next download ignores.
    faultPoint(FileOp::Remove, tempPath_ + ".flushed");
    (void)::unlinkat(from, recordName_.c_str(), 0);
    recordName_.clear();
  }
  dirFd_.reset();
  tempDirFd_.reset();
  return {};
}

Result<std::int64_t> installFile(std::string_view root, const File& file, fetcher& source, Environment& env,
                                 std::stop_token stop, const localSources& local) {
  Result<stagedFile> st = stagedFile::download(root, file, source, std::move(stop), local);
  if (!st) return fail(st.error());
  if (Status s = st->flush(file); !s) return fail(s.error());
  if (Status s = st->commit(file, env); !s) return fail(s.error());
  return file.Size;
}

Result<std::int64_t> installWithRetry(std::string_view root, const File& file, fetcher& source, Environment& env,
                                      std::stop_token stop, const localSources& local) {
  Result<std::int64_t> r = installFile(root, file, source, env, stop, local);
  for (int attempt = 2; attempt <= kDownloadAttempts && !r; ++attempt) {
    if (!awaitAttempt(env, attempt, stop)) break;
    r = installFile(root, file, source, env, stop, local);
  }
  return r;
}

}  // namespace vy::core
