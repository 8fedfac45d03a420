// What the folder choice reads from the environment and the platform, gathered in one
// value so that tests can fill it. Reading the real one is thread-safe while nobody
// changes the environment.
#pragma once

#include <string>

#include "launcher/core/platform/environment.h"

namespace vy::core {

struct FolderEnv {
  std::string Home;           // the user's home folder; empty when the platform cannot tell
  std::string TmpDir;         // $TMPDIR
  std::string XdgConfigHome;  // $XDG_CONFIG_HOME
};

// From the process environment and the platform's home folder.
[[nodiscard]] FolderEnv currentFolderEnv();
// The variables from env instead; the home folder is still the platform's.
[[nodiscard]] FolderEnv currentFolderEnv(Environment& env);

}  // namespace vy::core
