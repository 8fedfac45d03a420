/*
 * Builds the wording for an offline start, naming the installed release by its sequence number
 * when it has no version text.
 */
#include "launcher/cmd/vylauncher/offline_play.h"

#include <fmt/format.h>

namespace vy::app {

std::string installedVersionName(const core::Release& release) {
  if (release.Version.empty()) return fmt::format("release #{}", release.Sequence);
  return fmt::format("version {} (release #{})", release.Version, release.Sequence);
}

std::string offlineStartLine(const core::Release& release) {
  // The text brings its own line break.
  return fmt::format("the realm could not be reached; starting the installed {} offline.\n",
                     installedVersionName(release));
}

}  // namespace vy::app
