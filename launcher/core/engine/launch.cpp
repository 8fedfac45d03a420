#include <fmt/format.h>
#include <fmt/ranges.h>

#include "launcher/core/engine/engine.h"
#include "launcher/core/engine/folder_lock.h"
#include "launcher/core/engine/launch_token.h"
#include "launcher/core/engine/open_for_launch.h"
#include "launcher/core/errors/kinds.h"
#include "launcher/core/platform/parent_folder.h"
#include "launcher/core/release/paths.h"
#include "launcher/core/safety/foreign_files.h"
#include "launcher/core/store/measure.h"
#include "launcher/core/store/paths.h"

namespace vy::core {
namespace {

// Offline nothing repaired the folder first: a program file replaced since the last update
// (a library the game loads, say) would run as it is. The program started is measured
// through its handle below.
Status verifyPrograms(const std::string& root, const Release& release) {
  for (const File& f : release.Files) {
    if (!f.Executable && !isExecutableType(f.Path)) continue;
    if (slashEqual(f.Path, release.Launch.Exe)) continue;
    Measurement state = measure(filePath(root, f.Path), f);
    if (!state) return fail(prefixed(fmt::format("could not verify {} before launch", f.Path), state.error()));
    if (*state != FileOK) {
      return fail(
          errorf("{} does not match the installed release, and it cannot be repaired while the realm is "
                 "out of reach",
                 f.Path));
    }
  }
  return {};
}

}  // namespace

Status Engine::Launch(const Release& release, std::stop_token stop, Progress* progress, LaunchChecks checks) {
  const ::vy::core::Launch& target = release.Launch;
  const std::string program = joinInstall(cfg_.InstallRoot, target.Exe);

  // Held until the game runs, so that no update changes the folder between the checks below
  // and the start. Without a launcher folder there is no install to lock, and the marker
  // check of the foreign-file search reports that.
  Result<heldLock> folder =
      lockGameFolder(cfg_.InstallRoot, cfg_.LockWait, stop, progress != nullptr ? *progress : nopProgress());
  if (!folder && !isNotExist(folder.error())) return fail(folder.error());

  // Only an update moves foreign files aside; here they just stop the launch.
  auto foreign = FindForeign(cfg_.InstallRoot, cfg_.Product, cfg_.Channel, release, env_);
  if (!foreign) return fail(prefixed("could not check the game folder", foreign.error()));
  if (!foreign->empty()) return fail(wrap(ErrForeignFiles, fmt::format("{}", fmt::join(*foreign, ", "))));
  if (checks == LaunchChecks::EveryProgram) {
    if (Status s = verifyPrograms(cfg_.InstallRoot, release); !s) return s;
  }

  // The program is checked through this handle, which stays open until the game runs.
  Result<heldFile> held = openForLaunch(program);
  if (!held) return fail(prefixed(fmt::format("launch target {}", target.Exe), held.error()));
  const File* entry = nullptr;
  for (const File& f : release.Files) {
    if (slashEqual(f.Path, target.Exe)) {
      entry = &f;
      break;
    }
  }
  // A validated release always lists its program; this guards one that skipped validation.
  Measurement state = fail(Error("not a file of the release"));
  if (entry != nullptr) state = measureOpen(held->fd(), *entry);
  if (!state) return fail(prefixed(fmt::format("could not verify {} before launch", target.Exe), state.error()));
  if (*state != FileOK) return fail(wrap(ErrTampered, fmt::format("{} changed just before launch", target.Exe)));

  const std::string dir = target.Cwd.empty() ? parentFolder(program) : joinInstall(cfg_.InstallRoot, target.Cwd);
  Result<std::string> token = writeLaunchToken(cfg_.InstallRoot, env_);
  if (!token) return fail(prefixed("could not prepare the launch", token.error()));

  ProcessSpec spec;
  spec.Program = program;
  spec.Args = target.Args;
  spec.Dir = dir;
  spec.ExtraEnv.push_back(fmt::format("{}={}", kLaunchTokenVar, *token));
  // The game runs on by itself; nothing here waits for it.
  if (Status started = env_.startDetached(spec); !started) {
    return fail(prefixed(fmt::format("start {}", target.Exe), started.error()));
  }
  return {};
}

}  // namespace vy::core
