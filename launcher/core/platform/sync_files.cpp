#include "launcher/core/platform/sync_files.h"

#ifdef __linux__
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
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

std::optional<dev_t> wholeSyncDevice(const std::string& folder) {
#ifdef __linux__
  struct statfs fs {};
  struct stat st {};
  if (::statfs(folder.c_str(), &fs) != 0 || ::stat(folder.c_str(), &st) != 0) return std::nullopt;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case EXT4_SUPER_MAGIC:  // also ext2 and ext3
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC:
      return st.st_dev;
    default:
      return std::nullopt;
  }
#else
  (void)folder;
  return std::nullopt;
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
