#include "launcher/core/store/path_limits.h"

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "launcher/core/errors/quote.h"
#include "launcher/core/release/paths.h"
#include "launcher/core/store/paths.h"

namespace vy::core {
namespace {

// A message shows the start of a long path.
std::string shown(std::string_view text) { return quoteShort(text); }

// top: cleanPath(root), taken once for a whole release.
std::optional<std::string> problemOf(std::string_view root, const std::string& top, const File& f) {
  // Below a clean absolute root, a clean relative path that does not climb joins by one slash:
  // its length is known without building it.
  const bool plainTop = top.starts_with('/');
  const std::string rel = cleanRel(isSettingsDefaults(f.Path) ? kSettingsDefaultsName : f.Path);
  const bool climbs = rel == "." || rel == ".." || rel.starts_with("../");
  const std::size_t local =
      plainTop && !climbs ? (top == "/" ? 0 : top.size()) + 1 + rel.size() : filePath(root, f.Path).size();
  if (local > kMaxLocalPath) {
    return fmt::format("does not fit in the game folder: its path there would exceed the {} bytes this system allows",
                       kMaxLocalPath);
  }
  for (std::size_t pos = 0; pos <= rel.size();) {
    const std::size_t slash = std::min(rel.find('/', pos), rel.size());
    const std::string_view name = std::string_view(rel).substr(pos, slash - pos);
    if (name.size() > kMaxNameBytes) {
      return fmt::format("does not fit in the game folder: the name {} exceeds the {} bytes this system allows",
                         shown(name), kMaxNameBytes);
    }
    pos = slash + 1;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> pathLimitProblem(std::string_view root, const File& file) {
  return problemOf(root, cleanPath(root), file);
}

Status checkPathLimits(std::string_view root, const Release& release) {
  const std::string top = cleanPath(root);
  for (const File& f : release.Files) {
    if (std::optional<std::string> problem = problemOf(root, top, f)) {
      return fail(errorf("release file {} {}", shown(f.Path), *problem));
    }
  }
  return {};
}

}  // namespace vy::core
