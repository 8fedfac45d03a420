// Where the game lives: the folder choice made once at start-up, which also marks the
// chosen folder and says whether to hand over to a launcher copy inside it. Runs on the
// start-up thread before any other work.
#pragma once

#include <string>
#include <string_view>

#include "launcher/core/errors/error.h"
#include "launcher/core/release/install_id.h"
#include "launcher/core/release/trust.h"
#include "launcher/core/safety/folder_env.h"

namespace vy::core {

// Folder names of the choice.
inline constexpr std::string_view kGameSubfolder = "BrimwalVy";
inline constexpr std::string_view kAppleSiliconFolder = "BrimwalVy Apple Silicon";
inline constexpr std::string_view kLauncherCopyName = "BrimwalLauncher";

// The operating system this launcher is built for, as installRootForExecutable takes it.
#ifdef __APPLE__
inline constexpr std::string_view kBuildOS = "darwin";
#else
inline constexpr std::string_view kBuildOS = "linux";
#endif

// The default candidate: on macOS from inside an application bundle, the per-user folder
// under ~/Library/Application Support; otherwise the folder holding the executable.
[[nodiscard]] std::string installRootForExecutable(std::string_view executable, std::string_view os,
                                                   std::string_view channel, std::string_view home);

// What the choice needs from the configuration and the platform.
struct InstallSetup {
  InstallID ID;
  std::string Executable;  // the running executable's absolute path; empty when unknown
  std::string OS = std::string(kBuildOS);
  FolderEnv Env;
  const ::vy::core::Trust* Trust = nullptr;
};

struct InstallPlan {
  std::string GameFolder;  // always set on success
  std::string HandOff;     // the launcher copy to start inside GameFolder; empty to go on here
};

// Picks the game folder for the executable, marks it when it is not yet marked, and
// computes the hand-off target.
[[nodiscard]] Result<InstallPlan> planInstall(const InstallSetup& setup);

}  // namespace vy::core
