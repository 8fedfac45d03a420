// The launcher's start-up: tidy up after a self-update, choose the game folder, hand over to
// the launcher copy there or run a front end, and give the status to exit with. Runs once, on
// the main thread, before anything else.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "launcher/cmd/vylauncher/config.h"
#include "launcher/core/errors/error.h"
#include "launcher/core/platform/environment.h"
#include "launcher/core/platform/file_lock.h"
#include "launcher/core/release/trust.h"
#include "launcher/core/safety/install_plan.h"

namespace vy::app {

// The variable that marks a launcher started by a hand-off.
inline constexpr const char* kHandOffVar = "VY_LAUNCHER_HANDOFF";

// What start-up acts through. Empty functions stand for the real ones: LoadTrust of the
// built-in lists, planInstall, runCLI and runGUI.
struct Startup {
  core::Environment& Env;
  std::FILE* Out = stdout;
  std::FILE* Err = stderr;
  std::function<core::Result<core::Trust>()> LoadTrust = {};
  std::function<core::Result<core::InstallPlan>(const Config&, const core::Trust*)> PlanInstall = {};
  std::function<int(const std::vector<std::string>&, const Config&)> RunCLI = {};
  std::function<int(const Config&)> RunGUI = {};
};

// args are the process's arguments after the program name. The status to exit with: 3 when
// no game folder could be chosen or the hand-off could not start the copy, the copy's own
// status after a hand-off (-1 when a signal ended it), else the front end's.
[[nodiscard]] int startup(const std::vector<std::string>& args, const Config& builtin, Startup& s);

// Runs the launcher copy at target with args and the caller's standard streams, waits for it
// and gives its exit status (-1 for a signal). Refuses when this process was itself started
// by a hand-off; copies the running executable to target first when nothing stands there.
// preparing, start-up's lock, is released once the copy is in place, before the copy runs.
[[nodiscard]] core::Result<int> handOff(const std::string& target, const std::vector<std::string>& args,
                                        core::Environment& env, core::heldLock preparing = {});

// Places a copy of the running executable at target, mode 0755, through target + ".tmp".
[[nodiscard]] core::Status copySelf(const std::string& target, core::Environment& env);

}  // namespace vy::app
