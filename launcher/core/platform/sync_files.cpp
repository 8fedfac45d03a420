#include "launcher/core/platform/sync_files.h"

#ifdef __linux__
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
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

std::vector<Status> syncFiles(std::span<const int> fds, std::span<const std::string> paths) {
  std::vector<Status> out(fds.size());
#ifdef __linux__
  // syncfs reports the write errors of the file system since the descriptor it is given was
  // opened; the earliest file of the batch is the one opened first.
  int first = -1;
  for (std::size_t k = 0; k < fds.size(); ++k) {
    faultPoint(FileOp::Flush, paths[k]);
    constexpr unsigned kWriteAndWait = SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;
    if (::sync_file_range(fds[k], 0, 0, kWriteAndWait) != 0) {
      out[k] = fail(lastSysError("sync", paths[k]));
    } else if (first < 0) {
      first = fds[k];
    }
  }
  if (first >= 0 && ::syncfs(first) != 0) {
    const int err = errno;
    for (std::size_t k = 0; k < fds.size(); ++k) {
      if (out[k]) out[k] = fail(sysError(err, "sync", paths[k]));
    }
  }
#else
  for (std::size_t k = 0; k < fds.size(); ++k) out[k] = syncFile(fds[k], paths[k]);
#endif
  return out;
}

}  // namespace vy::core
