#include "launcher/core/safety/folder_env.h"

#include <cstdlib>

#include "launcher/core/platform/home_dir.h"

namespace vy::core {
namespace {

std::string envOr(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

}  // namespace

FolderEnv currentFolderEnv() {
  FolderEnv env;
  if (auto home = homeDir()) env.Home = std::move(*home);
  env.TmpDir = envOr("TMPDIR");
  env.XdgConfigHome = envOr("XDG_CONFIG_HOME");
  return env;
}

}  // namespace vy::core
