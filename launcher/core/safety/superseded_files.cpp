#include "launcher/core/safety/superseded_files.h"

#include <unordered_map>
#include <unordered_set>

#include "launcher/core/errors/kinds.h"
#include "launcher/core/platform/open_beneath.h"
#include "launcher/core/release/paths.h"
#include "launcher/core/release/unicode_text.h"
#include "launcher/core/safety/install_marker.h"
#include "launcher/core/safety/read_dir.h"
#include "launcher/core/store/file_state.h"
#include "launcher/core/store/paths.h"

namespace vy::core {

std::string ozdTwin(std::string_view path) {
  std::string low = lowerCase(path);
  const std::size_t slash = low.rfind('/');
  const std::size_t dot = low.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
  const std::string_view ext = std::string_view(low).substr(dot);
  if (ext != ".ozj" && ext != ".ozt") return {};
  const char* replacement = ext == ".ozj" ? ".jpg.ozd" : ".tga.ozd";
  low.resize(dot);
  return low + replacement;
}

Removal RemoveSuperseded(const std::string& root, std::string_view product, std::string_view channel,
                         const Release& next, const std::optional<Release>& previous) {
  if (auto s = requireInstall(root, product, channel); !s) return {{}, s.error()};

  std::unordered_map<std::string, const File*> newFiles;
  std::unordered_map<std::string, std::string> folders;  // lower case -> as the release writes it
  for (const File& f : next.Files) {
    if (!isCleanRel(f.Path)) continue;
    const std::string rel = cleanRel(f.Path);
    newFiles[lowerCase(rel)] = &f;
    const std::size_t slash = rel.rfind('/');
    if (slash == std::string::npos) continue;
    const std::string folder = rel.substr(0, slash);
    if (foldCase(folder.substr(0, folder.find('/'))) == ".vylauncher") continue;
    folders[lowerCase(folder)] = folder;
  }
  struct Candidate {
    std::string rel;  // as reported, and the very entry that was listed
    std::string local;
    std::string low;
  };
  std::vector<Candidate> candidates;
  std::vector<Error> failures;
  for (const auto& [lower, folder] : folders) {
    const std::string local = joinInstall(root, folder);
    // A folder reached through a symbolic link lies outside the game folder, whatever the
    // release says: it is not searched, and the warning says which link stopped it.
    if (const Result<FolderFd> dir = openBeneath(root, folder); !dir) {
      if (isLinkRefusal(dir.error())) {
        failures.push_back(prefixed(fmt::format("list {}", local), dir.error()));
      }
      continue;
    }
    const auto entries = readDir(local);
    if (!entries) continue;
    for (const DirEntry& e : *entries) {
      if (e.IsDir) continue;
      const std::string rel = folder + "/" + e.Name;
      const std::string low = lowerCase(rel);
      if (newFiles.contains(low)) continue;
      if (!low.ends_with(".ozd")) {
        const std::string twinName = ozdTwin(low);
        const auto twin = twinName.empty() ? newFiles.end() : newFiles.find(twinName);
        if (twin == newFiles.end()) continue;
        const auto info = statFile(joinInstall(root, twin->second->Path));
        if (!info || info->Size != twin->second->Size) continue;  // the replacement is not in place yet
      }
      // Delete the listed entry itself: a name holding "\" must not be re-read as a path.
      candidates.push_back({rel, local + "/" + e.Name, low});
    }
  }
  // The previous release is looked through only when there is something to count.
  int unshipped = 0;
  if (!candidates.empty()) {
    std::unordered_set<std::string> shipped;
    if (previous) {
      for (const File& f : previous->Files) shipped.insert(lowerCase(cleanRel(f.Path)));
    }
    for (const Candidate& c : candidates) unshipped += shipped.contains(c.low) ? 0 : 1;
  }
  if (unshipped > kMaxUnshippedSuperseded) {
    return {{},
            wrap(ErrTooManyForeign, fmt::format("{} replaced texture files the last release did not ship (at "
                                                "most {} are deleted)",
                                                unshipped, kMaxUnshippedSuperseded))};
  }

  Removal out;
  for (const Candidate& c : candidates) {
    if (Status s = removeBeneath(root, c.rel, c.local); !s) {
      failures.push_back(s.error());
      continue;
    }
    out.Removed.push_back(c.rel);
  }
  out.Err = join(std::move(failures));
  return out;
}

}  // namespace vy::core
