#include "launcher/core/safety/foreign_files.h"

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>
#include <unordered_map>

#include "launcher/core/release/paths.h"
#include "launcher/core/safety/install_marker.h"
#include "launcher/core/safety/read_dir.h"
#include "launcher/core/store/paths.h"
#include "launcher/core/store/running_executable.h"

namespace vy::core {
namespace {

// The release paths that fold to one lower-case form. Each accounts for one entry on disk:
// the entry of its exact name, or, when there is none, one of the entries that differ from
// it only in case, the first the walk meets.
struct Listed {
  std::set<std::string> exact;
  int spare = -1;   // listed paths without an exact entry; -1 until an entry needs it
  int claimed = 0;  // entries taken in place of a missing exact one
};

// Folder listings as the game would look a path up: from the root, through links. Cached,
// since the case variants of a whole folder ask for the same listings.
class ExactNames {
 public:
  explicit ExactNames(const std::string& root) : root_(root) {}

  // Whether an entry of exactly this name exists. A folder on the way that cannot be listed
  // for any reason but its absence counts as holding it, so no case variant is let through
  // on a guess.
  bool exists(const std::string& rel) {
    std::string folder = root_;
    std::size_t start = 0;
    for (;;) {
      const std::size_t slash = rel.find('/', start);
      const std::string name = rel.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
      const Listing& l = list(folder);
      if (l.unknown) return true;
      const auto it = std::lower_bound(l.names.begin(), l.names.end(), name);
      if (it == l.names.end() || *it != name) return false;
      if (slash == std::string::npos) return true;
      folder += '/';
      folder += name;
      start = slash + 1;
    }
  }

 private:
  struct Listing {
    std::vector<std::string> names;  // sorted
    bool unknown = false;
  };

  const Listing& list(const std::string& folder) {
    if (const auto it = listings_.find(folder); it != listings_.end()) return it->second;
    Listing l;
    if (const auto entries = readDir(folder)) {
      for (const DirEntry& e : *entries) l.names.push_back(e.Name);
    } else {
      l.unknown = !isNotExist(entries.error()) && entries.error().sysErrno() != ENOTDIR;
    }
    return listings_.emplace(folder, std::move(l)).first->second;
  }

  const std::string& root_;
  std::map<std::string, Listing> listings_;
};

struct Walk {
  std::unordered_map<std::string, Listed>& known;
  ExactNames& exactNames;
  std::vector<std::string>& found;
  Environment& env;

  bool full() const { return found.size() >= kMaxForeignFound; }

  // Whether a release path accounts for the entry at rel (as on disk, "/" between names).
  bool accountedFor(const std::string& rel, const std::string& slashed) const {
    const auto it = known.find(lowerCase(slashed));
    if (it == known.end()) return false;
    // A backslash inside a name is no folder separator here; such an entry is judged by its
    // lower-case form alone, since reporting it under its slashed path would name another file.
    if (rel != slashed) return true;
    Listed& l = it->second;
    if (l.exact.contains(rel)) return true;
    if (l.spare < 0) {
      l.spare = 0;
      for (const std::string& p : l.exact) l.spare += exactNames.exists(p) ? 0 : 1;
    }
    if (l.claimed >= l.spare) return false;
    ++l.claimed;
    return true;
  }

  void file(const std::string& path, const std::string& rel, std::string_view name) const {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return;
    if (!executableExts.contains(lowerCase(name.substr(dot)))) return;
    std::string slashed = rel;
    std::replace(slashed.begin(), slashed.end(), '\\', '/');
    if (accountedFor(rel, slashed)) return;
    if (isRunningExecutable(path, env)) return;
    found.push_back(std::move(slashed));
  }

  // An unreadable folder below the root is skipped with what it holds.
  void folder(const std::string& path, const std::string& rel) const {
    const auto entries = readDir(path);
    if (!entries) return;
    visit(*entries, path, rel, "");
  }

  // skipDir: the name of a folder among entries that is not entered.
  void visit(const std::vector<DirEntry>& entries, const std::string& path, const std::string& rel,
             std::string_view skipDir) const {
    for (const DirEntry& e : entries) {
      if (full()) return;
      const std::string childPath = path + "/" + e.Name;
      const std::string childRel = rel.empty() ? e.Name : rel + "/" + e.Name;
      if (e.IsDir) {
        if (e.Name == skipDir) continue;
        folder(childPath, childRel);
      } else {
        file(childPath, childRel, e.Name);
      }
    }
  }
};

// The launcher's own folder among the root's entries: the one of its exact name, otherwise the
// first folder that differs from it only in case. Empty when there is neither.
std::string launcherDirOf(const std::vector<DirEntry>& entries) {
  for (const DirEntry& e : entries) {
    if (e.Name == kLauncherDir) return e.Name;
  }
  for (const DirEntry& e : entries) {
    if (e.IsDir && foldCase(e.Name) == kLauncherDir) return e.Name;
  }
  return "";
}

}  // namespace

Result<std::vector<std::string>> FindForeign(const std::string& root, std::string_view product,
                                             std::string_view channel, const Release& release, Environment& env) {
  if (auto s = requireInstall(root, product, channel); !s) return fail(s.error());
  std::unordered_map<std::string, Listed> known;
  for (const File& f : release.Files) {
    std::string rel = cleanRel(f.Path);
    known[lowerCase(rel)].exact.insert(std::move(rel));
  }

  // The root is entered even when it is a link to a folder: the marker was found through
  // that link, and the files behind it are the game's.
  const auto entries = readDir(root);
  if (!entries) return fail(entries.error());
  std::vector<std::string> found;
  ExactNames exactNames(root);
  Walk{known, exactNames, found, env}.visit(*entries, root, "", launcherDirOf(*entries));
  return found;
}

}  // namespace vy::core
