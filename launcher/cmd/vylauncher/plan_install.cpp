/*
 * Gathers the configured identity, the executable's path, the platform and the folder variables
 * into one setup, and returns core::planInstall's answer for it unchanged.
 */
#include "launcher/cmd/vylauncher/plan_install.h"

#include "launcher/core/safety/folder_env.h"

namespace vy::app {

core::Result<core::InstallPlan> planInstall(const Config& config, const core::Trust* trust, core::Environment& env) {
  core::InstallSetup setup;
  setup.ID = engineConfig(config).ID();
  setup.Executable = env.executable();
  setup.OS = std::string(core::kBuildOS);
  setup.Env = core::currentFolderEnv();
  setup.Trust = trust;
  return core::planInstall(setup);
}

}  // namespace vy::app
