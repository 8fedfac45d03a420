#include "launcher/core/safety/dropped_files.h"

#include <unordered_set>

#include "launcher/core/platform/fault_point.h"
#include "launcher/core/platform/file_io.h"
#include "launcher/core/platform/open_beneath.h"
#include "launcher/core/release/normal_form.h"
#include "launcher/core/release/paths.h"
#include "launcher/core/release/unicode_text.h"
#include "launcher/core/safety/install_marker.h"
#include "launcher/core/safety/path_parts.h"
#include "launcher/core/safety/verified_release.h"
#include "launcher/core/store/measure.h"
#include "launcher/core/store/paths.h"
#include "launcher/core/store/running_executable.h"

namespace vy::core {

Status removeBeneath(std::string_view root, std::string_view rel, std::string_view local) {
  const std::size_t slash = rel.rfind('/');
  const bool top = slash == std::string_view::npos;
  const Result<FolderFd> folder = openBeneath(root, top ? "" : rel.substr(0, slash));
  if (!folder) return fail(prefixed(fmt::format("remove {}", local), folder.error()));
  const std::string name(top ? rel : rel.substr(slash + 1));
  faultPoint(FileOp::Remove, local);
  return removeAt(folder->get(), name, std::string(local));
}

std::optional<Release> previousRelease(const std::string& root, const Trust* trust, std::string_view channel) {
  if (trust == nullptr) return std::nullopt;
  return verifiedReleaseAt(joinInstall(root, kSavedReleaseName), *trust, channel);
}

Removal RemoveDropped(const std::string& root, std::string_view product, std::string_view channel,
                      const std::optional<Release>& previous, const Release& next, Environment& env) {
  if (auto s = requireInstall(root, product, channel); !s) return {{}, s.error()};
  if (!previous) return {};

  std::unordered_set<std::string> known;
  // Another normal form of a name is the same file on macOS: deleting it would delete the new one.
  for (const File& f : next.Files) known.insert(lowerCase(composedForm(cleanRel(f.Path))));

  Removal out;
  std::vector<Error> failures;
  for (const File& f : previous->Files) {
    const std::string rel = cleanRel(f.Path);
    if (known.contains(lowerCase(composedForm(rel)))) continue;
    if (isSettingsDefaults(rel)) continue;  // the player's own config.ini lives there
    if (!isCleanRel(f.Path)) continue;
    const std::string local = joinInstall(root, rel);
    // Only a file exactly as the previous release shipped it; the cache is not trusted here.
    const Measurement m = measure(local, f);
    // An update cut short after the deletion leaves its folders behind: they go now.
    if (m && *m == FileMissing) removeEmptyParents(root, parentFolder(local));
    if (!m || *m != FileOK) continue;
    // A release that stops listing the launcher must not leave the player without one.
    if (isRunningExecutable(local, env)) {
      out.Notes.push_back(
          fmt::format("kept {}: the release no longer lists it, but it is the launcher that is running", rel));
      continue;
    }
    if (Status s = removeBeneath(root, rel, local); !s) {
      failures.push_back(s.error());
      continue;
    }
    out.Removed.push_back(rel);
    removeEmptyParents(root, parentFolder(local));
  }
  out.Err = join(std::move(failures));
  return out;
}

void removeEmptyParents(std::string_view root, std::string_view folder) {
  const std::string top = cleanPath(root);
  std::string dir = cleanPath(folder);
  const std::string prefix = top + "/";
  while (dir != top && dir.starts_with(prefix)) {
    // Each folder is removed from its parent's descriptor, reached without following links,
    // so a link below the root never leads the removal to a folder outside it.
    const std::string rel = dir.substr(prefix.size());
    const std::size_t slash = rel.rfind('/');
    const bool first = slash == std::string::npos;
    const Result<FolderFd> parent = openBeneath(top, first ? "" : rel.substr(0, slash));
    const std::string name = first ? rel : rel.substr(slash + 1);
    if (parent) faultPoint(FileOp::Remove, dir);
    if (!parent || !removeFolderAt(parent->get(), name, dir)) return;
    dir = parentFolder(dir);
  }
}

}  // namespace vy::core
