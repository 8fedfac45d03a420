/*
 * Lists a folder through a descriptor opened here and reduces each entry from listFolder to its
 * name and whether its mode is that of a folder.
 */
#include "launcher/core/safety/read_dir.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "launcher/core/platform/list_folder.h"
#include "launcher/core/platform/unique_fd.h"

namespace vy::core {

Result<std::vector<DirEntry>> readDir(const std::string& folder) {
  // O_DIRECTORY makes the open fail with ENOTDIR when the path names a file.
  const UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return fail(lastSysError("open", folder));
  const auto entries = listFolder(dir.get(), folder);
  if (!entries) return fail(entries.error());
  std::vector<DirEntry> out;
  out.reserve(entries->size());
  for (const FolderEntry& e : *entries) out.push_back({e.name, S_ISDIR(e.info.st_mode)});
  return out;
}

}  // namespace vy::core
