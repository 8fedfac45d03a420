#include "launcher/core/platform/sync_files.h"

#ifdef __linux__
#include <fcntl.h>
#include <unistd.h>
#endif

#include "launcher/core/platform/atomic_file.h"
#include "launcher/core/platform/fault_point.h"

namespace vy::core {

void startWriteback(int fd) {
#ifdef __linux__
  (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
#else
  (void)fd;
#endif
}

Status writeOut(int fd, std::string_view path) {
#ifdef __linux__
  faultPoint(FileOp::Flush, path);
  // Waits for the file's own pages and reports their write errors, as fsync would; the
  // journal and the disk's cache are left to syncFileSystem.
  constexpr unsigned kWriteAndWait = SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;
  if (::sync_file_range(fd, 0, 0, kWriteAndWait) != 0) return fail(lastSysError("sync", path));
  return {};
#else
  return syncFile(fd, path);
#endif
}

Status syncFileSystem(int fd, std::string_view path) {
#ifdef __linux__
  if (::syncfs(fd) != 0) return fail(lastSysError("sync", path));
#else
  (void)fd;
  (void)path;
#endif
  return {};
}

}  // namespace vy::core
