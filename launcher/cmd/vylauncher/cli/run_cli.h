// The console front end: runs one command word against the game folder and returns the exit
// status. Runs on the calling thread; only the engine's planning workers call back from others.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "launcher/cmd/vylauncher/cli/console.h"
#include "launcher/cmd/vylauncher/config.h"
#include "launcher/cmd/vylauncher/exit_status.h"
#include "launcher/core/engine/engine.h"
#include "launcher/core/errors/error.h"
#include "launcher/core/release/trust.h"

namespace vy::app {

// Where the console writes and what it is built from; tests replace them.
struct CLIOptions {
  std::FILE* Out = stdout;
  std::FILE* Err = stderr;
  // The trust store; the lists built into the launcher when empty.
  std::function<core::Result<core::Trust>()> LoadTrust;
  // Handed to the engine (its environment also restarts the launcher after a self-update).
  core::EngineOptions Engine;
};

// Runs the first of args ("play" when there is none; "repair" is the update that trusts no
// hash cache entry); of the further arguments only the download limit is read
// (download_limit_option.h). The exit status (exit_status.h).
[[nodiscard]] int runCLI(const std::vector<std::string>& args, const Config& config, CLIOptions options = {});

// Writes the user text of a failed command to the error stream; its exit status.
ExitStatus reportErr(const core::Error& err, consoleOutput& console);

}  // namespace vy::app
