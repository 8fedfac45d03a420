#include "launcher/core/safety/root_policy.h"

#include "launcher/core/errors/kinds.h"
#include "launcher/core/platform/resolved_path.h"
#include "launcher/core/release/paths.h"
#include "launcher/core/safety/path_parts.h"

namespace vy::core {

bool samePath(std::string_view a, std::string_view b) { return foldCase(cleanPath(a)) == foldCase(cleanPath(b)); }

bool RootPolicy::isProtected(std::string_view folder) const {
  const std::string clean = cleanPath(folder);
  if (parentFolder(clean) == clean) return true;
  for (const std::string& p : Protected) {
    if (!p.empty() && samePath(clean, p)) return true;
  }
  // A folder reached through a link is the folder it names: on macOS /tmp, /var and $TMPDIR
  // are links into /private, and the running launcher's folder arrives resolved.
  const std::optional<std::string> real = resolvedPath(clean);
  if (!real) return false;
  if (parentFolder(*real) == *real) return true;
  for (const std::string& p : Protected) {
    if (p.empty()) continue;
    if (samePath(*real, p)) return true;
    if (const std::optional<std::string> protectedReal = resolvedPath(p);
        protectedReal && samePath(*real, *protectedReal)) {
      return true;
    }
  }
  return false;
}

Result<std::string> RootPolicy::Pick(std::string_view candidate) const {
  const auto inspect = [this](const std::string& folder) { return Inspect ? Inspect(folder) : FolderOccupied; };
  const std::string clean = cleanPath(candidate);
  if (!isProtected(clean)) {
    const FolderVerdict v = inspect(clean);
    if (v == FolderEmpty || v == FolderGame) return clean;
  }
  const std::string sub = joinFolder(clean, Subfolder);
  const FolderVerdict v = inspect(sub);
  if (v == FolderAbsent || v == FolderEmpty || v == FolderGame) return sub;
  return fail(wrap(ErrNoSafeRoot, fmt::format("{} holds other files and so does {}; put the launcher in an empty "
                                              "folder of its own",
                                              clean, sub)));
}

}  // namespace vy::core
