/*
 * Gathers the home folder and two environment variables into one value; a home that cannot be
 * found or an unset variable stays empty.
 */
#include "launcher/core/safety/folder_env.h"

#include <utility>

#include "launcher/core/platform/home_dir.h"

namespace vy::core {

FolderEnv currentFolderEnv() { return currentFolderEnv(realEnvironment()); }

FolderEnv currentFolderEnv(Environment& env) {
  FolderEnv out;
  if (auto home = homeDir()) out.Home = std::move(*home);
  out.TmpDir = env.variable("TMPDIR").value_or("");
  out.XdgConfigHome = env.variable("XDG_CONFIG_HOME").value_or("");
  return out;
}

}  // namespace vy::core
