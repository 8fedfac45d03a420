#include "launcher/core/platform/list_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "launcher/core/platform/unique_fd.h"

namespace vy::core {
namespace {

struct dirCloser {
  void operator()(DIR* d) const { (void)::closedir(d); }
};

mode_t typeOf(unsigned char dtype) {
  switch (dtype) {
    case DT_DIR:
      return S_IFDIR;
    case DT_REG:
      return S_IFREG;
    case DT_LNK:
      return S_IFLNK;
    case DT_FIFO:
      return S_IFIFO;
    case DT_SOCK:
      return S_IFSOCK;
    case DT_CHR:
      return S_IFCHR;
    case DT_BLK:
      return S_IFBLK;
    default:
      return 0;
  }
}

std::string entryPath(std::string_view folder, const std::string& name) {
  std::string out(folder);
  if (!out.empty() && !out.ends_with('/')) out += '/';
  return out + name;
}

}  // namespace

Result<std::vector<FolderEntry>> listFolder(int folderFd, std::string_view path, EntryDetail detail, EntryOrder order) {
  // A new open file description of its own: fdopendir takes the descriptor over and reads
  // from its position, which must be neither the caller's to lose nor to move.
  UniqueFd own(::openat(folderFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!own.valid()) return fail(lastSysError("open", path));
  std::unique_ptr<DIR, dirCloser> dir(::fdopendir(own.get()));
  if (!dir) return fail(lastSysError("open", path));
  (void)own.release();  // the DIR closes it now

  std::vector<FolderEntry> out;
  for (;;) {
    errno = 0;
    const dirent* d = ::readdir(dir.get());
    if (d == nullptr) {
      if (errno != 0) return fail(lastSysError("read folder", path));
      break;
    }
    const std::string_view name = d->d_name;
    if (name == "." || name == "..") continue;
    FolderEntry e{std::string(name), {}};
    if (detail == EntryDetail::Stat) {
      if (::fstatat(folderFd, e.name.c_str(), &e.info, AT_SYMLINK_NOFOLLOW) != 0) {
        return fail(lastSysError("stat", entryPath(path, e.name)));
      }
    } else {
      e.info.st_mode = typeOf(d->d_type);
      struct stat st {};
      if (e.info.st_mode == 0 && ::fstatat(folderFd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        e.info.st_mode = st.st_mode & S_IFMT;
      }
    }
    out.push_back(std::move(e));
  }
  if (order == EntryOrder::ByName) {
    // std::string compares as unsigned bytes, whatever the locale.
    std::sort(out.begin(), out.end(), [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
  }
  return out;
}

}  // namespace vy::core
