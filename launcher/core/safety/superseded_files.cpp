#include "launcher/core/safety/superseded_files.h"

#include <algorithm>
#include <optional>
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

namespace {

// Whether a name may lower-case to one ending in ".ozd", ".ozj" or ".ozt", the only names that
// can be candidates. Its last four bytes decide when they are ASCII (lower-casing maps them
// alone); a name of other bytes there, or a short one that is not all ASCII, is looked at in full.
bool mayBeTexture(std::string_view name) {
  const auto ascii = [](char c) { return static_cast<unsigned char>(c) < 0x80; };
  if (name.size() < 4) return !std::all_of(name.begin(), name.end(), ascii);
  const std::string_view tail = name.substr(name.size() - 4);
  if (!std::all_of(tail.begin(), tail.end(), ascii)) return true;
  std::string low(tail);
  for (char& c : low) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  return low == ".ozd" || low == ".ozj" || low == ".ozt";
}

// A final element that cleaning keeps as it is, so that two paths with the same folder part
// and such names have one cleaned folder.
bool plainName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('\0') == std::string_view::npos;
}

}  // namespace

Removal RemoveSuperseded(const std::string& root, std::string_view product, std::string_view channel,
                         const Release& next, const std::optional<Release>& previous, const folderScan* scan) {
  if (auto s = requireInstall(root, product, channel); !s) return {{}, s.error()};

  std::unordered_map<std::string, std::string> folders;  // lower case -> as the release writes it
  // Files of one folder mostly follow each other: a path whose folder part and plain name
  // follow another such path of the same folder part adds nothing.
  std::string_view lastFolderPart;
  bool lastCounted = false;
  for (const File& f : next.Files) {
    const std::size_t cut = std::string_view(f.Path).find_last_of("/\\");
    const std::string_view part =
        cut == std::string::npos ? std::string_view() : std::string_view(f.Path).substr(0, cut);
    const bool plain = cut != std::string::npos && plainName(std::string_view(f.Path).substr(cut + 1));
    if (plain && lastCounted && part == lastFolderPart) continue;
    lastFolderPart = part;
    lastCounted = false;
    if (!isCleanRel(f.Path)) continue;
    lastCounted = plain;
    const std::string rel = cleanRel(f.Path);
    const std::size_t slash = rel.rfind('/');
    if (slash == std::string::npos) continue;
    const std::string folder = rel.substr(0, slash);
    if (foldCase(folder.substr(0, folder.find('/'))) == ".vylauncher") continue;
    folders[lowerCase(folder)] = folder;
  }
  // The new release's files by lower-cased path, made only when some name may be a candidate.
  std::optional<std::unordered_map<std::string, const File*>> newFiles;
  auto newFile = [&](const std::string& low) -> const File* {
    if (!newFiles) {
      newFiles.emplace();
      for (const File& f : next.Files) {
        if (isCleanRel(f.Path)) (*newFiles)[lowerCase(cleanRel(f.Path))] = &f;
      }
    }
    const auto it = newFiles->find(low);
    return it == newFiles->end() ? nullptr : it->second;
  };
  struct Candidate {
    std::string rel;  // as reported, and the very entry that was listed
    std::string local;
    std::string low;
  };
  std::vector<Candidate> candidates;
  std::vector<Error> failures;
  auto consider = [&](const std::string& folder, const std::string& local, const std::string& name) {
    if (!mayBeTexture(name)) return;
    const std::string rel = folder + "/" + name;
    const std::string low = lowerCase(rel);
    if (newFile(low) != nullptr) return;
    if (!low.ends_with(".ozd")) {
      const std::string twinName = ozdTwin(low);
      const File* twin = twinName.empty() ? nullptr : newFile(twinName);
      if (twin == nullptr) return;
      const auto info = statFile(joinInstall(root, twin->Path));
      if (!info || info->Size != twin->Size) return;  // the replacement is not in place yet
    }
    // Delete the listed entry itself: a name holding "\" must not be re-read as a path.
    candidates.push_back({rel, local + "/" + name, low});
  };
  for (const auto& [lower, folder] : folders) {
    const std::string local = joinInstall(root, folder);
    // The walk listed only folders it reached without a link.
    if (const std::vector<ScanEntry>* listed = scan != nullptr ? scan->folder(folder) : nullptr) {
      for (const ScanEntry& e : *listed) {
        if (!e.isDir()) consider(folder, local, e.Name);
      }
      continue;
    }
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
      if (!e.IsDir) consider(folder, local, e.Name);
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
