#include "launcher/core/safety/foreign_files.h"

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>

#include "launcher/core/release/normal_form.h"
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
  const folderScan& scan;

  bool full() const { return found.size() >= kMaxForeignFound; }

  // Whether a release path accounts for the entry at rel (as on disk, "/" between names).
  bool accountedFor(const std::string& rel, const std::string& slashed) const {
    const auto it = known.find(lowerCase(composedForm(slashed)));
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

  static bool executableType(std::string_view name) {
    const auto dot = name.rfind('.');
    return dot != std::string_view::npos && executableExts.contains(lowerCase(name.substr(dot)));
  }

  void file(const std::string& path, const std::string& rel) const {
    std::string slashed = rel;
    std::replace(slashed.begin(), slashed.end(), '\\', '/');
    if (accountedFor(rel, slashed)) return;
    if (isRunningExecutable(path, env)) return;
    found.push_back(std::move(slashed));
  }

  // The entries of the folder at rel, depth-first in name order; the launcher folder was left
  // out of the walk, and an unreadable folder below the root is skipped with what it holds.
  void visit(const std::vector<ScanEntry>& entries, const std::string& path, const std::string& rel) const {
    for (const ScanEntry& e : entries) {
      if (full()) return;
      if (e.isDir()) {
        if (rel.empty() && e.Name == scan.launcherDir()) continue;
        const std::string childRel = rel.empty() ? e.Name : rel + "/" + e.Name;
        if (const std::vector<ScanEntry>* inner = scan.folder(childRel)) visit(*inner, path + "/" + e.Name, childRel);
      } else if (executableType(e.Name)) {
        file(path + "/" + e.Name, rel.empty() ? e.Name : rel + "/" + e.Name);
      }
    }
  }
};

}  // namespace

bool isExecutableType(std::string_view path) {
  const std::size_t slash = path.find_last_of("/\\");
  return Walk::executableType(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

Result<std::vector<std::string>> FindForeign(const std::string& root, std::string_view product,
                                             std::string_view channel, const Release& release, Environment& env,
                                             const folderScan* scan) {
  if (auto s = requireInstall(root, product, channel); !s) return fail(s.error());
  // Only entries of an executable type are ever looked up, so only release paths of such a
  // type can account for one. A plain final element stays the final element of the cleaned
  // path, which decides most paths without cleaning them.
  std::unordered_map<std::string, Listed> known;
  for (const File& f : release.Files) {
    const std::size_t cut = f.Path.find_last_of("/\\");
    const std::string_view last =
        cut == std::string::npos ? std::string_view(f.Path) : std::string_view(f.Path).substr(cut + 1);
    if (!last.empty() && last != "." && last != ".." && !Walk::executableType(last)) continue;
    std::string rel = cleanRel(f.Path);
    known[lowerCase(composedForm(rel))].exact.insert(std::move(rel));
  }

  // The root is entered even when it is a link to a folder: the marker was found through
  // that link, and the files behind it are the game's.
  std::optional<folderScan> own;
  if (scan == nullptr) scan = &own.emplace(folderScan::walk(root, folderScan::Detail::Types));
  if (scan->rootError()) return fail(*scan->rootError());
  std::vector<std::string> found;
  ExactNames exactNames(root);
  if (const std::vector<ScanEntry>* entries = scan->folder(""))
    Walk{known, exactNames, found, env, *scan}.visit(*entries, root, "");
  return found;
}

}  // namespace vy::core
