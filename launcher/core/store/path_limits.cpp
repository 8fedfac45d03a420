#include "launcher/core/store/path_limits.h"

#include <algorithm>
#include <string>

#include "launcher/core/errors/quote.h"
#include "launcher/core/release/paths.h"
#include "launcher/core/store/paths.h"

namespace vy::core {
namespace {

// A message shows the start of a long path.
std::string shown(std::string_view text) { return quoteShort(text); }

}  // namespace

Status checkPathLimits(std::string_view root, const Release& release) {
  // Below a clean absolute root, a clean relative path that does not climb joins by one slash:
  // its length is known without building it.
  const std::string top = cleanPath(root);
  const bool plainTop = top.starts_with('/');
  for (const File& f : release.Files) {
    const std::string rel = cleanRel(isSettingsDefaults(f.Path) ? kSettingsDefaultsName : f.Path);
    const bool climbs = rel == "." || rel == ".." || rel.starts_with("../");
    const std::size_t local =
        plainTop && !climbs ? (top == "/" ? 0 : top.size()) + 1 + rel.size() : filePath(root, f.Path).size();
    if (local > kMaxLocalPath) {
      return fail(
          errorf("release file {} does not fit in the game folder: its path there would exceed the {} bytes "
                 "this system allows",
                 shown(f.Path), kMaxLocalPath));
    }
    for (std::size_t pos = 0; pos <= rel.size();) {
      const std::size_t slash = std::min(rel.find('/', pos), rel.size());
      const std::string_view name = std::string_view(rel).substr(pos, slash - pos);
      if (name.size() > kMaxNameBytes) {
        return fail(
            errorf("release file {} does not fit in the game folder: the name {} exceeds the {} bytes this "
                   "system allows",
                   shown(f.Path), shown(name), kMaxNameBytes));
      }
      pos = slash + 1;
    }
  }
  return {};
}

}  // namespace vy::core
