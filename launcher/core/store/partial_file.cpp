#include "launcher/core/store/partial_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "launcher/core/platform/atomic_file.h"
#include "launcher/core/platform/fault_point.h"
#include "launcher/core/platform/file_io.h"
#include "launcher/core/platform/open_beneath.h"
#include "launcher/core/platform/retry_eintr.h"
#include "launcher/core/release/paths.h"
#include "launcher/core/store/delta_download.h"
#include "launcher/core/store/paths.h"

namespace vy::core {
namespace {

// The longest record read: digits of any signed 64-bit count and a newline.
constexpr std::size_t kRecordMost = 24;

bool ownSingleFile(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == ::geteuid();
}

// The count a record holds; nothing for a record missing, odd or not our own plain file.
std::optional<std::int64_t> readRecord(int folder, const std::string& name) {
  const int fd = ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  const UniqueFd owned(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !ownSingleFile(st) || st.st_size > static_cast<off_t>(kRecordMost)) {
    return std::nullopt;
  }
  char buf[kRecordMost + 1];
  const ssize_t n = retryOnEintr([&] { return ::read(fd, buf, kRecordMost + 1); });
  if (n < 2 || static_cast<std::size_t>(n) > kRecordMost || buf[n - 1] != '\n') return std::nullopt;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(buf, buf + n - 1, value);
  if (ec != std::errc() || end != buf + n - 1 || value < 0) return std::nullopt;
  return value;
}

// Whatever is at name goes: a file, a link, a FIFO, an empty folder.
void removeAny(int folder, const std::string& name, const std::string& path) {
  faultPoint(FileOp::Remove, path);
  if (::unlinkat(folder, name.c_str(), 0) != 0 && (errno == EISDIR || errno == EPERM)) {
    (void)::unlinkat(folder, name.c_str(), AT_REMOVEDIR);
  }
}

}  // namespace

std::string wholePartialName(const File& file) { return partialNameOf(file) + ".part"; }
std::string flushedRecordName(const File& file) { return wholePartialName(file) + ".flushed"; }

Result<partialFile> partialFile::open(std::string_view root, const File& file, int destFolder) {
  Result<FolderFd> dir = makeBeneath(root, kPartialFolder, 0700);
  if (!dir) return fail(dir.error());
  struct stat destSt {
  }, dirSt{};
  if (::fstat(destFolder, &destSt) != 0 || ::fstat(dir->get(), &dirSt) != 0 || destSt.st_dev != dirSt.st_dev) {
    return fail(errorf("{}: the partial folder is on another device", file.Path));
  }
  partialFile p;
  p.folder_ = std::move(*dir);
  p.name_ = wholePartialName(file);
  p.record_ = flushedRecordName(file);
  const std::string folderPath = joinInstall(root, kPartialFolder);
  p.path_ = folderPath + "/" + p.name_;
  const int at = p.folder_.get();

  const std::optional<std::int64_t> recorded = readRecord(at, p.record_);
  // O_NONBLOCK: a FIFO at the name is opened and refused, not waited on.
  const int fd = ::openat(at, p.name_.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd >= 0) {
    UniqueFd owned(fd);
    struct stat st {};
    if (::fstat(fd, &st) == 0 && ownSingleFile(st)) {
      // Only what was flushed and recorded counts; the tail beyond it may never have reached
      // the disk. A record past the file's end, or past the wanted size, is of something else.
      const auto size = static_cast<std::int64_t>(st.st_size);
      const std::int64_t held = recorded && *recorded <= size && *recorded <= file.Size ? *recorded : 0;
      if (held < size) {
        faultPoint(FileOp::Write, p.path_);
        if (::ftruncate(fd, static_cast<off_t>(held)) != 0) return fail(lastSysError("truncate", p.path_));
      }
      if (::lseek(fd, static_cast<off_t>(held), SEEK_SET) < 0) return fail(lastSysError("seek", p.path_));
      (void)::fcntl(fd, F_SETFL, 0);
      p.fd_ = std::move(owned);
      p.held_ = held;
      if (held == 0 && recorded) removeAny(at, p.record_, folderPath + "/" + p.record_);
      return p;
    }
  }
  // Nothing usable there: a link, a FIFO, a folder, a file with other links or another owner.
  // Removing the name leaves whatever a link or a second name leads to untouched.
  removeAny(at, p.name_, p.path_);
  if (recorded) removeAny(at, p.record_, folderPath + "/" + p.record_);
  faultPoint(FileOp::Create, p.path_);
  const int created = ::openat(at, p.name_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (created < 0) return fail(lastSysError("open", p.path_));
  p.fd_.reset(created);
  p.held_ = 0;
  return p;
}

std::int64_t partialHeld(std::string_view root, const File& file) {
  Result<FolderFd> dir = openBeneath(root, kPartialFolder);
  if (!dir) return 0;
  const std::optional<std::int64_t> recorded = readRecord(dir->get(), flushedRecordName(file));
  if (!recorded) return 0;
  struct stat st {};
  if (::fstatat(dir->get(), wholePartialName(file).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !ownSingleFile(st)) {
    return 0;
  }
  return *recorded <= st.st_size && *recorded <= file.Size ? *recorded : 0;
}

Status recordFlushed(int folder, int fd, const std::string& record, std::int64_t n, const std::string& path) {
  faultPoint(FileOp::Flush, path);
  if (Status s = syncFile(fd, path); !s) return s;
  // The record is replaced whole, so that a crash leaves the old count or the new, never a
  // torn one; the old count is still true, the bytes it names were flushed before it.
  const std::string tmp = record + ".tmp";
  const std::string recordPath = path + ".flushed";
  faultPoint(FileOp::Remove, recordPath + ".tmp");
  (void)::unlinkat(folder, tmp.c_str(), 0);
  faultPoint(FileOp::Create, recordPath + ".tmp");
  const int out = ::openat(folder, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) return fail(lastSysError("open", recordPath + ".tmp"));
  UniqueFd owned(out);
  const std::string text = fmt::format("{}\n", n);
  const ssize_t w = retryOnEintr([&] { return ::write(out, text.data(), text.size()); });
  if (w != static_cast<ssize_t>(text.size())) {
    Error e = w < 0 ? lastSysError("write", recordPath + ".tmp") : sysError(EIO, "write", recordPath + ".tmp");
    (void)::unlinkat(folder, tmp.c_str(), 0);
    return fail(e);
  }
  if (Status s = syncFile(out, recordPath + ".tmp"); !s) {
    (void)::unlinkat(folder, tmp.c_str(), 0);
    return s;
  }
  owned.reset();
  faultPoint(FileOp::Rename, recordPath);
  if (::renameat(folder, tmp.c_str(), folder, record.c_str()) != 0) {
    Error e = lastSysError("rename", recordPath);
    (void)::unlinkat(folder, tmp.c_str(), 0);
    return fail(e);
  }
  return {};
}

resumeWriter::resumeWriter(int folder, int fd, std::string record, std::string path, std::int64_t held,
                           std::stop_token stop)
    : folder_(folder),
      fd_(fd),
      record_(std::move(record)),
      path_(std::move(path)),
      stop_(std::move(stop)),
      held_(held),
      recorded_(held) {}

Status resumeWriter::prime() {
  std::vector<std::uint8_t> buf(256 * 1024);
  std::int64_t off = 0;
  while (off < held_) {
    if (stop_.stop_requested()) return fail(Error("the download was abandoned"));
    const auto want =
        static_cast<std::size_t>(std::min<std::int64_t>(held_ - off, static_cast<std::int64_t>(buf.size())));
    const ssize_t n = retryOnEintr([&] { return ::pread(fd_, buf.data(), want, static_cast<off_t>(off)); });
    if (n <= 0) return restart();
    sha_->update({buf.data(), static_cast<std::size_t>(n)});
    off += n;
  }
  counted_ = held_;
  nextCheckpoint_ = held_ + kCheckpointBytes;
  return {};
}

Status resumeWriter::startAt(std::int64_t at) {
  if (at == counted_) {
    continued_ = at > 0;
    return {};
  }
  if (at == 0) return restart();
  return fail(errorf("{}: the download cannot continue at byte {}, it holds {}", path_, at, counted_));
}

Status resumeWriter::restart() {
  faultPoint(FileOp::Write, path_);
  if (::ftruncate(fd_, 0) != 0) return fail(lastSysError("truncate", path_));
  if (::lseek(fd_, 0, SEEK_SET) < 0) return fail(lastSysError("seek", path_));
  if (recorded_ > 0 || held_ > 0) {
    faultPoint(FileOp::Remove, path_ + ".flushed");
    (void)::unlinkat(folder_, record_.c_str(), 0);
  }
  sha_ = std::make_unique<Sha256Stream>();
  counted_ = held_ = recorded_ = 0;
  nextCheckpoint_ = kCheckpointBytes;
  continued_ = false;
  return {};
}

Status resumeWriter::write(std::span<const std::uint8_t> piece) {
  if (stop_.stop_requested()) return fail(Error("the download was abandoned"));
  if (!wrote_ && !piece.empty()) {
    wrote_ = true;
    faultPoint(FileOp::Write, path_);
  }
  if (auto w = writeAll(fd_, piece, path_); !w) return w;
  sha_->update(piece);
  counted_ += static_cast<std::int64_t>(piece.size());
  // The record only saves a later download bytes: one that cannot be written (a full disk, say)
  // costs this download nothing, and is tried again an interval later.
  if (counted_ >= nextCheckpoint_) {
    nextCheckpoint_ = counted_ + kCheckpointBytes;
    (void)checkpoint();
  }
  return {};
}

Status resumeWriter::checkpoint() {
  if (counted_ == recorded_) return {};
  if (Status s = recordFlushed(folder_, fd_, record_, counted_, path_); !s) return s;
  recorded_ = counted_;
  return {};
}

}  // namespace vy::core
