#include "launcher/core/platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "launcher/core/platform/retry_eintr.h"

namespace vy::core {
namespace {

// flock rather than fcntl record locks: a record lock belongs to the process and goes away
// when any descriptor of the file is closed anywhere in it, and two holders in one process
// would not exclude each other. flock belongs to the open file description, on Linux and
// macOS alike.
Result<UniqueFd> openLockFile(int folderFd, const std::string& path, int access) {
  const std::size_t slash = path.rfind('/');
  const std::string name = folderFd == AT_FDCWD || slash == std::string::npos ? path : path.substr(slash + 1);
  // O_NOFOLLOW: a link planted at the name must not make the launcher create or lock a file
  // elsewhere. O_NONBLOCK: a FIFO there would otherwise wait for a writer.
  UniqueFd fd(::openat(folderFd, name.c_str(), access | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600));
  if (!fd.valid()) return fail(lastSysError("open", path));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(lastSysError("stat", path));
  if (!S_ISREG(st.st_mode)) return fail(sysError(EINVAL, "lock " + path + ": not a regular file"));
  return fd;
}

Result<bool> lockOn(int fd, const std::string& path, bool wait) {
  if (retryOnEintr([&] { return ::flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB)); }) == 0) return true;
  if (errno == EWOULDBLOCK) return false;
  return fail(lastSysError("lock", path));
}

Result<heldLock> waitForLock(int folderFd, const std::string& path, int access) {
  Result<UniqueFd> fd = openLockFile(folderFd, path, access);
  if (!fd) return fail(fd.error());
  const int raw = fd->get();
  heldLock lock(std::move(*fd));
  Result<bool> got = lockOn(raw, path, true);
  if (!got) return fail(got.error());
  return lock;
}

Result<std::optional<heldLock>> tryLockOpened(int folderFd, const std::string& path, int access) {
  Result<UniqueFd> fd = openLockFile(folderFd, path, access);
  if (!fd) return fail(fd.error());
  const int raw = fd->get();
  heldLock lock(std::move(*fd));
  Result<bool> got = lockOn(raw, path, false);
  if (!got) return fail(got.error());
  if (!*got) return std::optional<heldLock>();
  return std::optional<heldLock>(std::move(lock));
}

}  // namespace

Result<std::optional<heldLock>> tryLockFileAt(int folderFd, const std::string& path) {
  return tryLockOpened(folderFd, path, O_RDWR | O_CREAT);
}

Result<heldLock> lockFileAt(int folderFd, const std::string& path) {
  return waitForLock(folderFd, path, O_RDWR | O_CREAT);
}

Result<std::optional<heldLock>> tryLockFile(const std::string& path) { return tryLockFileAt(AT_FDCWD, path); }

Result<heldLock> lockFile(const std::string& path) { return lockFileAt(AT_FDCWD, path); }

Result<heldLock> lockExistingFile(const std::string& path) { return waitForLock(AT_FDCWD, path, O_RDONLY); }

Result<std::optional<heldLock>> tryLockExistingFile(const std::string& path) {
  return tryLockOpened(AT_FDCWD, path, O_RDONLY);
}

}  // namespace vy::core
