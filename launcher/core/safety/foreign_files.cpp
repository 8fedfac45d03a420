#include "launcher/core/safety/foreign_files.h"

#include <algorithm>
#include <unordered_set>

#include "launcher/core/release/paths.h"
#include "launcher/core/safety/install_marker.h"
#include "launcher/core/safety/read_dir.h"
#include "launcher/core/safety/unicode_text.h"
#include "launcher/core/store/running_executable.h"

namespace vy::core {
namespace {

struct Walk {
  const std::unordered_set<std::string>& known;
  std::vector<std::string>& found;
  Environment& env;

  bool full() const { return found.size() >= kMaxForeignFound; }

  void file(const std::string& path, const std::string& rel, std::string_view name) const {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return;
    if (!executableExts.contains(lowerCase(name.substr(dot)))) return;
    std::string slashed = rel;
    std::replace(slashed.begin(), slashed.end(), '\\', '/');
    if (known.contains(lowerCase(slashed))) return;
    if (isRunningExecutable(path, env)) return;
    found.push_back(std::move(slashed));
  }

  // An unreadable folder below the root is skipped with what it holds.
  void folder(const std::string& path, const std::string& rel) const {
    const auto entries = readDir(path);
    if (!entries) return;
    visit(*entries, path, rel);
  }

  void visit(const std::vector<DirEntry>& entries, const std::string& path, const std::string& rel) const {
    for (const DirEntry& e : entries) {
      if (full()) return;
      const std::string childPath = path + "/" + e.Name;
      const std::string childRel = rel.empty() ? e.Name : rel + "/" + e.Name;
      if (e.IsDir) {
        if (foldCase(e.Name) == ".vylauncher") continue;
        folder(childPath, childRel);
      } else {
        file(childPath, childRel, e.Name);
      }
    }
  }
};

}  // namespace

Result<std::vector<std::string>> FindForeign(const std::string& root, std::string_view product,
                                             std::string_view channel, const Release& release, Environment& env) {
  if (auto s = requireInstall(root, product, channel); !s) return fail(s.error());
  std::unordered_set<std::string> known;
  for (const File& f : release.Files) known.insert(lowerCase(cleanRel(f.Path)));

  // The root is entered even when it is a link to a folder: the marker was found through
  // that link, and the files behind it are the game's.
  const auto entries = readDir(root);
  if (!entries) return fail(entries.error());
  std::vector<std::string> found;
  Walk{known, found, env}.visit(*entries, root, "");
  return found;
}

}  // namespace vy::core
