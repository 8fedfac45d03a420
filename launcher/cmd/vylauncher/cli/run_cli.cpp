#include "launcher/cmd/vylauncher/cli/run_cli.h"

#include <fmt/format.h>

#include <csignal>
#include <optional>
#include <stop_token>

#include "launcher/cmd/vylauncher/cli/cli_progress.h"
#include "launcher/cmd/vylauncher/error_text.h"
#include "launcher/cmd/vylauncher/offline_play.h"
#include "launcher/core/engine/offline_release.h"
#include "launcher/core/engine/restart_self.h"
#include "launcher/core/errors/kinds.h"
#include "launcher/core/errors/quote.h"
#include "launcher/core/platform/stop_signals.h"
#include "launcher/core/store/measure.h"

namespace vy::app {
namespace {

// The status of a command that a signal stopped: the shell's own 128 + its number (130 for
// Ctrl-C, 143 for SIGTERM), so that a script tells it from the launcher's own failures.
int stoppedBy(int signo) { return 128 + signo; }

// An update stopped by Ctrl-C or SIGTERM ends like one whose window was closed: what was
// installed stays, and what downloaded only partly is taken up by the next run. Whether err,
// the update's failure, is that stop: a cancellation, or any failure without a status of its
// own once a signal came (a transfer cut by the stop, say); a tampered file or a refused
// release still says so.
bool stoppedUpdate(const core::stopOnSignals& signals, const core::Error& err) {
  return core::is(err, core::ErrCancelled) || (signals.signal() != 0 && exitCodeFor(err) == kExitFailure);
}

int reportStopped(const core::stopOnSignals& signals, consoleOutput& console) {
  console.err("\nthe update was stopped; the next run continues where it left off.\n");
  return stoppedBy(signals.signal() != 0 ? signals.signal() : SIGINT);
}

ExitStatus check(core::Engine& engine, cliProgress& progress, consoleOutput& console) {
  auto result = engine.Check(&progress);
  if (!result) return reportErr(result.error(), console);
  if (result->UpToDate) {
    console.out("\nup to date.\n");
  } else {
    const core::Plan& plan = *result->Plan;
    console.out(fmt::format("\nupdate available: {} file(s), {}.\n", plan.Download.size(), human(plan.Bytes)));
  }
  return kExitSuccess;
}

int update(core::Engine& engine, cliProgress& progress, consoleOutput& console) {
  const core::stopOnSignals signals;
  auto result = engine.Update(signals.token(), &progress);
  if (!result && stoppedUpdate(signals, result.error())) return reportStopped(signals, console);
  if (!result) return reportErr(result.error(), console);
  console.out("\nupdate complete.\n");
  if (result->SelfUpdated) console.out("the launcher updated itself; start it again to use the new version.\n");
  return kExitSuccess;
}

// The update with every file measured from disk, so that a file damaged without its size or
// time changing is found and downloaded again.
int repair(core::Engine& engine, cliProgress& progress, consoleOutput& console) {
  const core::stopOnSignals signals;
  auto result = engine.Update(signals.token(), &progress, core::CacheUse::Remeasure);
  if (!result && stoppedUpdate(signals, result.error())) return reportStopped(signals, console);
  if (!result) return reportErr(result.error(), console);
  console.out("\nupdate complete.\n");
  if (result->SelfUpdated) {
    console.out("the launcher updated itself; start it again to use the new version.\n");
  } else {
    console.out(fmt::format("repaired {} file(s) that did not match the signed release.\n", result->Updated));
  }
  return kExitSuccess;
}

ExitStatus verify(core::Engine& engine, consoleOutput& console) {
  auto release = engine.Fetch();
  if (!release) return reportErr(release.error(), console);
  auto differing = core::VerifyCritical(engine.InstallRoot(), *release);
  if (!differing) return reportErr(differing.error(), console);
  if (differing->empty()) {
    console.out("all critical files match the signed release.\n");
    return kExitSuccess;
  }
  std::string text = "TAMPERED \u2014 these critical files do not match the signed release:\n";
  for (const core::File& f : *differing) text += fmt::format("  {}\n", f.Path);
  console.out(text);
  return kExitUnusableFolder;
}

int play(core::Engine& engine, const std::vector<std::string>& args, cliProgress& progress, consoleOutput& console) {
  std::optional<core::stopOnSignals> signals(std::in_place);
  auto result = engine.Update(signals->token(), &progress);
  if (!result && stoppedUpdate(*signals, result.error())) return reportStopped(*signals, console);
  // A player who stopped the update did not ask for the game, even if the update got done.
  if (result && signals->signal() != 0) {
    console.err("\nstopped; the game was not started.\n");
    return stoppedBy(signals->signal());
  }
  // From here the signals act as they always did; the game must not start with them taken.
  signals.reset();
  core::Release release;
  core::LaunchChecks checks = core::LaunchChecks::Program;
  if (!result) {
    const ExitStatus status = reportErr(result.error(), console);
    // With the realm out of reach, the release this launcher last accepted still plays.
    std::optional<core::Release> offline = core::offlineRelease(engine, result.error());
    if (!offline) return status;
    console.out(offlineStartLine(*offline));
    release = std::move(*offline);
    checks = core::LaunchChecks::EveryProgram;
  } else if (result->SelfUpdated) {
    console.out("\nthe launcher updated itself; restarting it.\n");
    if (core::Status restarted = core::restartSelf(args, engine.environment()); !restarted) {
      console.err(fmt::format("restart failed, start the launcher again: {}\n", restarted.error().text()));
      return kExitFailure;
    }
    return kExitSuccess;
  } else {
    release = result->Release;
  }
  console.out(fmt::format("\nlaunching {} ...\n", release.Launch.Exe));
  // Whatever stops the game now, a folder that another launcher took meanwhile included, is a
  // failed start.
  if (core::Status launched = engine.Launch(release, std::stop_token{}, &progress, checks); !launched) {
    console.err(fmt::format("launch failed: {}\n", launched.error().text()));
    return kExitLaunchFailed;
  }
  return kExitSuccess;
}

}  // namespace

ExitStatus reportErr(const core::Error& err, consoleOutput& console) {
  console.err(fmt::format("\n{}\n", reportErrText(err)));
  return exitCodeFor(err);
}

int runCLI(const std::vector<std::string>& args, const Config& config, CLIOptions options) {
  consoleOutput console(options.Out, options.Err);
  const std::string word = args.empty() ? "play" : args.front();

  auto trust = options.LoadTrust ? options.LoadTrust() : core::LoadTrust();
  if (!trust) {
    console.err(
        fmt::format("this launcher was not built for release: {}\n"
                    "generate a key with vy-release-sign keygen and add it to core/trust, then rebuild.\n",
                    trust.error().text()));
    return kExitCannotStart;
  }
  core::Config engineCfg = engineConfig(config);
  engineCfg.LockWait = config.ConsoleLockWait;
  if (options.Engine.Client.extraCAFile.empty()) options.Engine.Client.extraCAFile = config.ExtraCAFile;
  if (options.Engine.Client.caFile.empty()) options.Engine.Client.caFile = config.BundledCAFile;
  auto engine = core::Engine::NewEngine(*trust, engineCfg, std::move(options.Engine));
  if (!engine) {
    console.err(fmt::format("cannot start: {}\n", engine.error().text()));
    return kExitCannotStart;
  }
  console.out(fmt::format("game folder: {}\n", (*engine)->InstallRoot()));

  cliProgress progress(console);
  if (word == "check") return check(**engine, progress, console);
  if (word == "update") return update(**engine, progress, console);
  if (word == "repair") return repair(**engine, progress, console);
  if (word == "verify") return verify(**engine, console);
  if (word == "play") return play(**engine, args, progress, console);
  console.err(fmt::format("unknown command {} (check | update | repair | verify | play)\n", core::quote(word)));
  return kExitUnknownCommand;
}

}  // namespace vy::app
