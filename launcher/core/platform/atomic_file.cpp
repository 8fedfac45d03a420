#include "launcher/core/platform/atomic_file.h"
#include "launcher/core/platform/fault_point.h"
#include "launcher/core/platform/file_io.h"
#include "launcher/core/platform/open_beneath.h"
#include "launcher/core/platform/parent_folder.h"
#include "launcher/core/platform/retry_eintr.h"
#include "launcher/core/platform/unique_fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace vy::core {
namespace {

Status writeWhole(int fd, std::string_view bytes, const std::string& path) {
  if (!bytes.empty()) faultPoint(FileOp::Write, path);
  return writeAll(fd, bytes, path);
}

// Removes whatever an earlier run or anyone else left at the temporary name, without
// following it: a leftover file, a link (whose target stays as it is), a FIFO, or an empty
// folder. A folder that is not empty is not ours to clear, and the write fails.
Status clearTemporary(int folderFd, const char* name, const std::string& tmp) {
  struct stat st {};
  if (::fstatat(folderFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return fail(lastSysError("stat", tmp));
  }
  faultPoint(FileOp::Remove, tmp);
  if (S_ISDIR(st.st_mode)) {
    if (::unlinkat(folderFd, name, AT_REMOVEDIR) != 0) return fail(lastSysError("remove", tmp));
    return {};
  }
  if (::unlinkat(folderFd, name, 0) != 0 && errno != ENOENT) return fail(lastSysError("remove", tmp));
  return {};
}

std::string lastElement(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

Result<OpenedFile> openRegularFile(const std::string& path, FollowLinks follow) {
  // O_NONBLOCK: opening a FIFO without a writer would otherwise wait forever. It has no
  // effect on a regular file, but is cleared anyway so reads behave the ordinary way.
  // O_NOCTTY: a terminal opened here must never become the process's controlling one.
  int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  if (follow == FollowLinks::No) flags |= O_NOFOLLOW;
  UniqueFd fd(::open(path.c_str(), flags));
  if (!fd.valid()) return fail(lastSysError("open", path));
  OpenedFile out;
  if (::fstat(fd.get(), &out.info) != 0) return fail(lastSysError("stat", path));
  if (!S_ISREG(out.info.st_mode)) return out;
  const int fl = ::fcntl(fd.get(), F_GETFL);
  if (fl < 0 || ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK) != 0) return fail(lastSysError("fcntl", path));
  out.fd = fd.release();
  return out;
}

Result<std::string> readSmallFile(const std::string& path, std::int64_t maxBytes, FollowLinks follow) {
  Result<OpenedFile> opened = openRegularFile(path, follow);
  if (!opened) return fail(opened.error());
  if (!opened->regular()) {
    if (S_ISDIR(opened->info.st_mode)) return fail(sysError(EISDIR, "read", path));
    return fail(sysError(EINVAL, "read " + path + ": not a regular file"));
  }
  const UniqueFd owned(opened->fd);
  const int fd = owned.get();
  const auto tooLarge = [&] {
    return fail(sysError(EFBIG, fmt::format("read {}: larger than {} bytes", path, maxBytes)));
  };
  if (opened->info.st_size > maxBytes) return tooLarge();
  std::string out;
  out.reserve(static_cast<size_t>(opened->info.st_size));
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = retryOnEintr([&] { return ::read(fd, buf, sizeof buf); });
    if (n < 0) return fail(lastSysError("read", path));
    if (n == 0) break;
    // The file may grow while it is read: the limit holds for what is read, not for the stat.
    if (static_cast<std::int64_t>(out.size()) + n > maxBytes) return tooLarge();
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Status syncFile(int fd, std::string_view path) {
  faultPoint(FileOp::Flush, path);
#ifdef __APPLE__
  // fsync on macOS leaves data in the drive's cache; F_FULLFSYNC flushes it.
  if (::fcntl(fd, F_FULLFSYNC) == 0) return {};
#endif
  if (::fsync(fd) != 0) return fail(lastSysError("sync", path));
  return {};
}

Status syncFolder(const std::string& folder) {
  const UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return fail(lastSysError("open", folder));
  return syncFile(fd.get(), folder);
}

Status makeFolders(const std::string& folder, mode_t permission) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(sysError(ENOTDIR, "mkdir", folder));
  }
  const std::string parent = parentFolder(folder);
  if (parent != folder) {
    if (auto s = makeFolders(parent, permission); !s) return s;
  }
  faultPoint(FileOp::Mkdir, folder);
  if (::mkdir(folder.c_str(), permission) != 0 && errno != EEXIST) return fail(lastSysError("mkdir", folder));
  return {};
}

namespace {

Status failAt(ReplaceStep* failedStep, ReplaceStep step, Error e) {
  if (failedStep != nullptr) *failedStep = step;
  return std::unexpected(std::move(e));
}

}  // namespace

Status writeAtomicAt(int folderFd, const std::string& path, std::string_view bytes, mode_t permission,
                     ReplaceStep* failedStep) {
  const std::string name = lastElement(path);
  const std::string tmp = path + ".tmp";
  const std::string tmpName = name + ".tmp";
  if (auto s = clearTemporary(folderFd, tmpName.c_str(), tmp); !s) {
    return failAt(failedStep, ReplaceStep::Write, s.error());
  }
  // Created exclusively and without following a link: whatever reappears at the name between
  // the removal and here makes the write fail instead of redirecting it.
  faultPoint(FileOp::Create, tmp);
  UniqueFd file(::openat(folderFd, tmpName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, permission));
  if (!file.valid()) return failAt(failedStep, ReplaceStep::Write, lastSysError("open", tmp));
  const int fd = file.get();
  // The umask trims the mode of a new file: set it explicitly so the result is exactly what
  // was asked for.
  faultPoint(FileOp::Chmod, tmp);
  Status s = ::fchmod(fd, permission) == 0 ? Status{} : fail(lastSysError("chmod", tmp));
  if (s) s = writeWhole(fd, bytes, tmp);
  if (s) s = syncFile(fd, tmp);
  if (Status closed = file.close(tmp); !closed && s) s = closed;
  if (!s) {
    faultPoint(FileOp::Remove, tmp);
    ::unlinkat(folderFd, tmpName.c_str(), 0);
    return failAt(failedStep, ReplaceStep::Write, s.error());
  }
  // rename replaces the target atomically: a reader sees the old or the new file, and a
  // crash leaves one of them in place.
  faultPoint(FileOp::Rename, path);
  if (::renameat(folderFd, tmpName.c_str(), folderFd, name.c_str()) != 0) {
    const int err = errno;
    Error e = sysError(err, "rename " + tmp + " " + path + ": " + std::strerror(err));
    faultPoint(FileOp::Remove, tmp);
    ::unlinkat(folderFd, tmpName.c_str(), 0);
    return failAt(failedStep, ReplaceStep::Rename, e);
  }
  // Best effort: the file is in place; a failed folder flush only weakens crash durability.
  (void)syncFile(folderFd, parentFolder(path));
  return {};
}

Status writeAtomic(const std::string& path, std::string_view bytes, mode_t permission, ReplaceStep* failedStep) {
  const std::string folder = parentFolder(path);
  if (auto s = makeFolders(folder, 0755); !s) return failAt(failedStep, ReplaceStep::CreateFolder, s.error());
  const FolderFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return failAt(failedStep, ReplaceStep::CreateFolder, lastSysError("open", folder));
  return writeAtomicAt(dir.get(), path, bytes, permission, failedStep);
}

Status writeAtomicBeneath(std::string_view root, std::string_view rel, std::string_view bytes, mode_t permission,
                          ReplaceStep* failedStep) {
  const std::size_t slash = rel.rfind('/');
  const Result<FolderFd> dir = makeBeneath(root, slash == std::string_view::npos ? "" : rel.substr(0, slash), 0755);
  if (!dir) return failAt(failedStep, ReplaceStep::CreateFolder, dir.error());
  std::string path(root);
  if (!path.empty() && !path.ends_with('/')) path += '/';
  path += rel;
  return writeAtomicAt(dir->get(), path, bytes, permission, failedStep);
}

Status writeAtomicWithin(std::string_view root, const std::string& path, std::string_view bytes, mode_t permission,
                         ReplaceStep* failedStep) {
  const Result<FolderFd> dir = makeParentWithin(root, path, 0755);
  if (!dir) return failAt(failedStep, ReplaceStep::CreateFolder, dir.error());
  return writeAtomicAt(dir->get(), path, bytes, permission, failedStep);
}

}  // namespace vy::core
