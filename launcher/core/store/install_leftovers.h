// Clearing the temporary files that an interrupted installation (a crash, a killed
// launcher) left beside the files it was installing. Runs on the updating thread; no shared
// state.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/core/errors/error.h"
#include "launcher/core/release/release.h"

namespace vy::core {

// The local paths removed, and one joined error for the removals that failed.
struct LeftoverSweep {
  std::vector<std::string> Removed;
  std::optional<Error> Err;
};

// In each folder that files install into (their filePath folders, reached beneath root
// without following links), removes the regular files whose name is exactly the installer's
// temporary naming. Links, folders and other names stay; a folder that is missing or runs
// through a link is skipped.
[[nodiscard]] LeftoverSweep removeInstallLeftovers(std::string_view root, const std::vector<File>& files);

}  // namespace vy::core
