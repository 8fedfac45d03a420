#include "launcher/core/store/install_leftovers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "launcher/core/platform/fault_point.h"
#include "launcher/core/platform/file_io.h"
#include "launcher/core/platform/list_folder.h"
#include "launcher/core/platform/open_beneath.h"
#include "launcher/core/release/paths.h"
#include "launcher/core/store/install.h"
#include "launcher/core/store/paths.h"

namespace vy::core {
namespace {

// The names of the installer's temporaries in an open folder; none when it cannot be read.
std::vector<std::string> temporariesIn(int folderFd, const std::string& path) {
  std::vector<std::string> names;
  const auto entries = listFolder(folderFd, path, EntryDetail::Type, EntryOrder::AsRead);
  if (!entries) return names;
  for (const FolderEntry& e : *entries) {
    if (isInstallTempName(e.name)) names.push_back(e.name);
  }
  return names;
}

}  // namespace

LeftoverSweep removeInstallLeftovers(std::string_view root, const std::vector<File>& files) {
  std::set<std::string> folders;
  for (const File& f : files) {
    if (isCleanRel(f.Path)) folders.insert(installFolderOf(f.Path));
  }
  LeftoverSweep out;
  std::vector<Error> failures;
  for (const std::string& folder : folders) {
    const Result<FolderFd> dir = openBeneath(root, folder);
    if (!dir) continue;
    const std::string local = joinInstall(root, folder);
    for (const std::string& name : temporariesIn(dir->get(), local)) {
      // Only a regular file is the installer's: a link of that name is not followed and a
      // folder is not ours.
      struct stat st {};
      if (::fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
      const std::string path = local + "/" + name;
      faultPoint(FileOp::Remove, path);
      if (Status s = removeAt(dir->get(), name, path); !s) {
        failures.push_back(s.error());
        continue;
      }
      out.Removed.push_back(path);
    }
  }
  out.Err = join(std::move(failures));
  return out;
}

}  // namespace vy::core
