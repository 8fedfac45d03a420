#include "launcher/core/store/file_state.h"

#include <sys/stat.h>

#include <cerrno>

#include "launcher/core/platform/stat_time.h"

namespace vy::core {
namespace {

FileInfo infoOf(const struct stat& st) {
  const bool dir = S_ISDIR(st.st_mode);
  return FileInfo{static_cast<std::int64_t>(st.st_size), modifiedNanos(st), dir, !dir && !S_ISREG(st.st_mode)};
}

}  // namespace

Result<FileInfo> statFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(lastSysError("stat", path));
  return infoOf(st);
}

Result<FileInfo> statOpen(int fd, const std::string& nameForErrors) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(lastSysError("stat", nameForErrors));
  return infoOf(st);
}

}  // namespace vy::core
