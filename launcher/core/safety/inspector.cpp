#include "launcher/core/safety/inspector.h"

#include <optional>
#include <unordered_set>

#include "launcher/core/release/normal_form.h"
#include "launcher/core/release/paths.h"
#include "launcher/core/release/unicode_text.h"
#include "launcher/core/safety/install_marker.h"
#include "launcher/core/safety/read_dir.h"
#include "launcher/core/safety/shell_match.h"
#include "launcher/core/safety/verified_release.h"
#include "launcher/core/store/paths.h"

namespace vy::core {

const std::vector<std::string>& gameMadeNames() {
  static const std::vector<std::string> names{"ShaderCache", "Screenshots", "STACK_ERROR", ".sentry-native", "*.log",
                                              "*.txt",       "*.dmp",       "*.ini",       "*.old"};
  return names;
}

bool isLeftover(std::string_view name, const std::vector<std::string>& launcherNames) {
  const std::string folded = foldCase(name);
  for (const std::string& launcherName : launcherNames) {
    if (!launcherName.empty() && foldCase(launcherName) == folded) return true;
  }
  const std::string lower = lowerCase(name);
  if (lower == ".ds_store" || lower == "thumbs.db" || lower == ".vylauncher" || lower == "desktop.ini") return true;
  return lower.size() >= 15 && lower.ends_with("zone.identifier");
}

bool matchesAny(std::string_view name, const std::vector<std::string>& patterns) {
  const std::string lower = lowerCase(name);
  for (const std::string& pattern : patterns) {
    if (shellMatch(lowerCase(pattern), lower).value_or(false)) return true;
  }
  return false;
}

FolderVerdict Inspector::Inspect(const std::string& folder) const {
  const auto entries = readDir(folder);
  if (!entries) return isNotExist(entries.error()) ? FolderAbsent : FolderOccupied;
  if (IsInstall(folder, ID.Product, ID.Channel)) return FolderGame;

  std::optional<Release> saved;
  if (Trust != nullptr) saved = verifiedReleaseAt(joinInstall(folder, kSavedReleaseName), *Trust, ID.Channel);
  std::unordered_set<std::string> topLevel;
  if (saved) {
    for (const File& f : saved->Files) {
      if (!isCleanRel(f.Path)) continue;
      const std::string clean = cleanRel(f.Path);
      topLevel.insert(lowerCase(composedForm(clean.substr(0, clean.find('/')))));
    }
  }

  for (const DirEntry& e : *entries) {
    if (isLeftover(e.Name, LauncherNames)) continue;
    if (!saved) return FolderOccupied;
    if (topLevel.contains(lowerCase(composedForm(e.Name)))) continue;
    if (matchesAny(e.Name, GameMade)) continue;
    return FolderOccupied;
  }
  return saved ? FolderGame : FolderEmpty;
}

}  // namespace vy::core
