#include "launcher/core/platform/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vy::core {
namespace {

std::string parentOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Status writeAll(int fd, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(lastSysError("write", path));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

Result<std::string> readSmallFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(lastSysError("open", path));
  std::string out;
  struct stat st {};
  int err = 0;
  if (::fstat(fd, &st) != 0) {
    err = errno;
  } else if (S_ISDIR(st.st_mode)) {
    err = EISDIR;
  } else if (!S_ISREG(st.st_mode)) {
    err = EINVAL;
  }
  if (err != 0) {
    ::close(fd);
    return fail(sysError(err, "read", path));
  }
  out.reserve(static_cast<size_t>(st.st_size));
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Error e = lastSysError("read", path);
      ::close(fd);
      return fail(e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Status syncFile(int fd, std::string_view path) {
#ifdef __APPLE__
  // fsync on macOS leaves data in the drive's cache; F_FULLFSYNC flushes it.
  if (::fcntl(fd, F_FULLFSYNC) == 0) return {};
#endif
  if (::fsync(fd) != 0) return fail(lastSysError("sync", path));
  return {};
}

Status syncFolder(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(lastSysError("open", folder));
  Status s = syncFile(fd, folder);
  ::close(fd);
  return s;
}

Status makeFolders(const std::string& folder, mode_t permission) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(sysError(ENOTDIR, "mkdir", folder));
  }
  const std::string parent = parentOf(folder);
  if (parent != folder) {
    if (auto s = makeFolders(parent, permission); !s) return s;
  }
  if (::mkdir(folder.c_str(), permission) != 0 && errno != EEXIST) return fail(lastSysError("mkdir", folder));
  return {};
}

std::expected<void, ReplaceFailure> replaceFile(const std::string& path, std::string_view bytes, mode_t permission) {
  using Failure = std::unexpected<ReplaceFailure>;
  const std::string folder = parentOf(path);
  if (auto s = makeFolders(folder, 0755); !s) return Failure({ReplaceStep::CreateFolder, s.error()});

  const std::string tmp = path + ".tmp";
  // O_NOFOLLOW: a link planted at the temporary name must not redirect the write.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, permission);
  if (fd < 0) return Failure({ReplaceStep::Write, lastSysError("open", tmp)});
  // A leftover temporary file keeps its old mode through O_TRUNC, and the umask trims a new
  // one: set the permission explicitly so the result is exactly what was asked for.
  Status s = ::fchmod(fd, permission) == 0 ? Status{} : fail(lastSysError("chmod", tmp));
  if (s) s = writeAll(fd, bytes, tmp);
  if (s) s = syncFile(fd, tmp);
  if (::close(fd) != 0 && s) s = fail(lastSysError("close", tmp));
  if (!s) {
    ::unlink(tmp.c_str());
    return Failure({ReplaceStep::Write, s.error()});
  }
  // rename replaces the target atomically: a reader sees the old or the new file, and a
  // crash leaves one of them in place.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    Error e = sysError(err, "rename " + tmp + " " + path + ": " + std::strerror(err));
    ::unlink(tmp.c_str());
    return Failure({ReplaceStep::Rename, e});
  }
  // Best effort: the file is in place; a failed folder flush only weakens crash durability.
  (void)syncFolder(folder);
  return {};
}

}  // namespace vy::core
