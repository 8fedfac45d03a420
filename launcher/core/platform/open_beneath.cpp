#include "launcher/core/platform/open_beneath.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "launcher/core/platform/atomic_file.h"
#include "launcher/core/platform/fault_point.h"
#include "launcher/core/platform/parent_folder.h"

namespace vy::core {
namespace {

std::string joinText(const std::string& base, std::string_view element) {
  std::string out = base;
  if (!out.empty() && out.back() != '/') out += '/';
  out += element;
  return out;
}

// A per-element walk rather than one open of the whole path: O_NOFOLLOW only guards the last
// element of a path, and openat2's RESOLVE_NO_SYMLINKS does not exist on macOS. Each step
// opens relative to the folder already held, so no element is ever resolved by name twice.
Result<FolderFd> walk(std::string_view root, std::string_view rel, std::optional<mode_t> create) {
  const std::string top = root.empty() ? std::string(".") : std::string(root);
  if (create) {
    if (Status s = makeFolders(top, *create); !s) return fail(s.error());
  }
  FolderFd dir(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return fail(lastSysError("open", top));

  std::string path(root);
  std::size_t pos = 0;
  while (pos <= rel.size()) {
    const std::size_t slash = std::min(rel.find('/', pos), rel.size());
    const std::string element(rel.substr(pos, slash - pos));
    pos = slash + 1;
    if (element.empty() || element == ".") continue;
    path = joinText(path, element);
    if (element == "..") return fail(sysError(EINVAL, "open", path));
    // mkdirat never follows a link at the name: a link there reports EEXIST and the open
    // below refuses it.
    if (create) faultPoint(FileOp::Mkdir, path);
    if (create && ::mkdirat(dir.get(), element.c_str(), *create) != 0 && errno != EEXIST) {
      return fail(lastSysError("mkdir", path));
    }
    FolderFd next(::openat(dir.get(), element.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) {
      // Linux reports ENOTDIR for a link under O_DIRECTORY|O_NOFOLLOW, macOS ELOOP: ask.
      const int err = errno;
      struct stat st {};
      if (::fstatat(dir.get(), element.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        return fail(sysError(ELOOP, path + " is a symbolic link"));
      }
      return fail(sysError(err, create ? "mkdir" : "open", path));
    }
    dir = std::move(next);
  }
  return dir;
}

std::vector<std::string_view> elementsOf(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    const std::size_t slash = std::min(path.find('/', pos), path.size());
    const std::string_view element = path.substr(pos, slash - pos);
    pos = slash + 1;
    if (!element.empty() && element != ".") out.push_back(element);
  }
  return out;
}

// folder relative to root when it lies below root or is root itself, judged by the elements
// alone: the spellings "game/", "game//x" and "./game/x" agree, and a ".." below root takes
// back the element before it (no link is followed below root, so that is where it leads).
std::optional<std::string> relativeWithin(std::string_view root, std::string_view folder) {
  if (root.empty() || root.starts_with('/') != folder.starts_with('/')) return std::nullopt;
  const std::vector<std::string_view> top = elementsOf(root), all = elementsOf(folder);
  if (all.size() < top.size() || !std::equal(top.begin(), top.end(), all.begin())) return std::nullopt;
  std::vector<std::string_view> below;
  for (std::size_t i = top.size(); i < all.size(); ++i) {
    if (all[i] != "..") {
      below.push_back(all[i]);
    } else if (below.empty()) {
      return std::nullopt;  // climbs out of root
    } else {
      below.pop_back();
    }
  }
  std::string rel;
  for (const std::string_view element : below) {
    if (!rel.empty()) rel += '/';
    rel += element;
  }
  return rel;
}

}  // namespace

Result<FolderFd> openBeneath(std::string_view root, std::string_view rel) { return walk(root, rel, std::nullopt); }

Result<FolderFd> makeBeneath(std::string_view root, std::string_view rel, mode_t permission) {
  return walk(root, rel, permission);
}

Result<FolderFd> makeParentWithin(std::string_view root, std::string_view path, mode_t permission) {
  const std::string folder = parentFolder(path);
  if (const std::optional<std::string> rel = relativeWithin(root, folder)) return makeBeneath(root, *rel, permission);
  if (Status s = makeFolders(folder, permission); !s) return fail(s.error());
  FolderFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return fail(lastSysError("open", folder));
  return dir;
}

bool isLinkRefusal(const Error& err) { return err.sysErrno() == ELOOP; }

}  // namespace vy::core
