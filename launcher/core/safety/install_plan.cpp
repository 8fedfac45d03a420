/*
 * Turns the running executable's path into the folder the game will live in. planInstall resolves
 * links, derives a candidate with installRootForExecutable, lets RootPolicy choose with
 * Inspector's verdicts, and then makes sure the choice carries a marker. The marker is written
 * only after a successful pick, so a refused folder is left unmarked.
 */
#include "launcher/core/safety/install_plan.h"

#include <cstdlib>

#include "launcher/core/release/paths.h"
#include "launcher/core/release/unicode_text.h"
#include "launcher/core/safety/inspector.h"
#include "launcher/core/safety/install_marker.h"
#include "launcher/core/safety/path_parts.h"
#include "launcher/core/safety/protected_folders.h"
#include "launcher/core/safety/root_policy.h"

namespace vy::core {
namespace {

// When realpath fails, the path is used as given. The buffer it returns is allocated with malloc
// and has to be freed after the copy.
std::string resolved(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return path;
  std::string out = real;
  std::free(real);
  return out;
}

}  // namespace

std::string installRootForExecutable(std::string_view executable, std::string_view os, std::string_view channel,
                                     std::string_view home) {
  const std::string exe = cleanPath(executable);
  // The match ends in a slash, so the executable must lie inside the MacOS folder. Without a home
  // there is no per-user folder to name, and the parent folder is used.
  if (os == "darwin" && lowerCase(exe).find(".app/contents/macos/") != std::string::npos && !home.empty()) {
    const std::string_view name = channel == "macos-arm64" ? kAppleSiliconFolder : kGameSubfolder;
    return joinFolder(home, fmt::format("Library/Application Support/{}", name));
  }
  return parentFolder(exe);
}

Result<InstallPlan> planInstall(const InstallSetup& setup) {
  if (setup.Executable.empty()) return fail(Error("cannot find executable path"));
  const std::string exe = resolved(setup.Executable);
  const std::string candidate = installRootForExecutable(exe, setup.OS, setup.ID.Channel, setup.Env.Home);

  // The executable's own file name counts as a leftover, so a renamed launcher does not make its
  // folder occupied.
  const Inspector inspector{setup.ID, setup.Trust, {baseName(exe), std::string(kLauncherCopyName)}, gameMadeNames()};
  // The policy's callback refers to inspector, which must therefore outlive it.
  const RootPolicy policy{std::string(kGameSubfolder), ProtectedFolders(setup.Env),
                          [&inspector](const std::string& folder) { return inspector.Inspect(folder); }};
  auto game = policy.Pick(candidate);
  if (!game) return fail(game.error());

  if (!IsInstall(*game, setup.ID.Product, setup.ID.Channel)) {
    if (auto s = MarkInstall(*game, setup.ID.Product, setup.ID.Channel); !s) {
      return fail(wrapAs(s.error(), fmt::format("could not prepare the game folder {}: {}", *game, s.error().text())));
    }
  }

  InstallPlan plan{*game, {}};
  const std::string exeFolder = parentFolder(cleanPath(exe));
  // Both conditions are needed. A launcher in /d whose game goes to /d/BrimwalVy hands over, but
  // one in a bundle does not, because its candidate was elsewhere from the start.
  if (cleanPath(candidate) == exeFolder && cleanPath(*game) != exeFolder) {
    plan.HandOff = joinFolder(*game, kLauncherCopyName);
  }
  return plan;
}

}  // namespace vy::core
