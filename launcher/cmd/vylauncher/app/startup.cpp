#include "launcher/cmd/vylauncher/app/startup.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <system_error>
#include <thread>

#include "launcher/cmd/vylauncher/app/info_words.h"
#include "launcher/cmd/vylauncher/bundle_resources.h"
#include "launcher/cmd/vylauncher/cli/run_cli.h"
#include "launcher/cmd/vylauncher/desktop/view/run_gui.h"
#include "launcher/cmd/vylauncher/exit_status.h"
#include "launcher/cmd/vylauncher/plan_install.h"
#include "launcher/core/engine/restart_self.h"
#include "launcher/core/platform/atomic_file.h"
#include "launcher/core/platform/file_lock.h"
#include "launcher/core/platform/parent_folder.h"
#include "launcher/core/platform/stop_signals.h"

namespace vy::app {
namespace {

// Far above any launcher build; only keeps a wrong path from filling memory.
constexpr std::int64_t kMaxSelfBytes = std::int64_t{1} << 32;

void write(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

void startupError(std::FILE* err, std::string_view message) { write(err, fmt::format("{}\n", message)); }

// How often a waiting launcher tries the lock again.
constexpr std::chrono::milliseconds kRetryEvery{100};

// Two launchers started together (a player who double-clicks twice) would choose, mark and
// fill the same folder at once and trip over each other's temporary files. The running
// executable's own file serves as the lock: it is known before any folder is chosen and needs
// none to exist. The second launcher waits until the first has prepared the folder and then
// finds it prepared. A file that cannot be opened or locked leaves start-up unlocked, as it
// always was on its own. Preparing takes a moment; whoever holds the file for longer than
// wait (a launcher stopped with Ctrl-Z, any program that can read the file) is given up on
// rather than waited for without end. console: where the waiting line goes (none in the
// window, which is not open yet).
core::Result<core::heldLock> lockWhilePreparing(core::Environment& env, std::chrono::milliseconds wait,
                                                std::FILE* console) {
  const std::string self = env.executable();
  if (self.empty()) return core::heldLock();
  core::Result<std::optional<core::heldLock>> got = core::tryLockExistingFile(self);
  if (got && *got) return std::move(**got);
  if (!got) return core::heldLock();
  if (console != nullptr)
    write(console, "another launcher started from this file is preparing the game folder; waiting for it to finish\n");
  // Real time, not a test environment's: this waits for another process.
  using Clock = std::chrono::steady_clock;
  const Clock::time_point until = Clock::now() + wait;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    std::this_thread::sleep_for(std::clamp(left, std::chrono::milliseconds(0), kRetryEvery));
    got = core::tryLockExistingFile(self);
    if (got && *got) return std::move(**got);
    if (!got) return core::heldLock();
    if (Clock::now() >= until) {
      return core::fail(core::Error(
          fmt::format("Another launcher started from this file is still preparing the game folder, and it did not "
                      "finish within {} s.\nWait for it to finish or close it, then try again.",
                      std::chrono::ceil<std::chrono::seconds>(wait).count())));
    }
  }
}

}  // namespace

core::Status copySelf(const std::string& target, core::Environment& env) {
  const std::string self = env.reportedExecutable();
  if (self.empty()) return core::fail(core::Error("cannot find executable path"));
  auto bytes = core::readSmallFile(self, kMaxSelfBytes, core::FollowLinks::Yes);
  if (!bytes) return core::fail(bytes.error());
  // Whatever stands at the ".tmp" name (a link planted there above all) is removed without
  // following it and the file is created anew, so the bytes land nowhere but in the game
  // folder; the mode is set on the file itself, whatever the umask.
  if (core::Status written = core::writeAtomic(target, *bytes, 0755); !written) {
    return core::fail(core::prefixed("copy the launcher into the game folder", written.error()));
  }
  return {};
}

core::Result<int> handOff(const std::string& target, const std::vector<std::string>& args, core::Environment& env,
                          core::heldLock preparing) {
  if (const char* marker = std::getenv(kHandOffVar); marker != nullptr && *marker != '\0') {
    return core::fail(core::Error("the launcher in the game folder handed over again; start it from the game folder"));
  }
  std::error_code ec;
  // Anything at the name, a link too, is started as it is: the hand-off never refreshes a copy.
  if (!std::filesystem::exists(std::filesystem::symlink_status(target, ec))) {
    if (core::Status copied = copySelf(target, env); !copied) return core::fail(copied.error());
  }
  // The copy is in place; another launcher may prepare now, while this one only waits.
  preparing = core::heldLock();
  core::ProcessSpec spec;
  spec.Program = target;
  spec.Args = args;
  spec.Dir = core::parentFolder(target);
  spec.ExtraEnv = {std::string(kHandOffVar) + "=1"};
  spec.InheritStdin = true;
  // Ctrl-C reaches the copy too, which stops its update and ends with a status of its own:
  // this launcher waits for that and passes it on rather than leave the terminal to the copy.
  const core::stopOnSignals waitThroughCtrlC({SIGINT});
  return env.runAndWait(spec);
}

int startup(const std::vector<std::string>& args, const Config& builtin, Startup& s) {
  Config config = builtin;
  // Before anything that touches a folder: asking for help changes nothing.
  if (std::optional<int> answered = answerInfoWord(args, builtin, s.Out, s.Err)) return *answered;
  core::RemoveOldSelf(s.Env);
  const bool console = !args.empty();

  // A failure here is reported by the front end, which loads the trust store again.
  auto trust = s.LoadTrust ? s.LoadTrust() : core::LoadTrust();
  const core::Trust* trusted = trust ? &*trust : nullptr;

  core::Result<core::heldLock> locked = lockWhilePreparing(s.Env, config.ConsoleLockWait, console ? s.Out : nullptr);
  if (!locked) {
    startupError(s.Err, locked.error().text());
    return kExitCannotStart;
  }
  core::heldLock preparing = std::move(*locked);
  auto plan = s.PlanInstall ? s.PlanInstall(config, trusted) : planInstall(config, trusted, s.Env);
  if (!plan) {
    startupError(s.Err, "The game cannot be installed here:\n\n" + plan.error().text());
    return kExitCannotStart;
  }

  if (!plan->HandOff.empty()) {
    if (console) {
      write(s.Out, fmt::format("This folder holds other files, so the game lives in {}; starting the launcher there.\n",
                               plan->GameFolder));
    }
    auto status = handOff(plan->HandOff, args, s.Env, std::move(preparing));
    if (!status) {
      startupError(s.Err, "Could not start the launcher in the game folder " + plan->GameFolder + ":\n\n" +
                              status.error().text());
      return kExitCannotStart;
    }
    return *status;
  }

  preparing = core::heldLock();  // the front end's own work is held by the game folder's lock
  config.InstallRoot = plan->GameFolder;
  config.BundledCAFile = bundledCAFile(s.Env.executable());
  if (console) {
    std::vector<std::string> words = args;
    if (words.front() == "--console") words.erase(words.begin());
    if (words.empty()) words = {"play"};
    return s.RunCLI ? s.RunCLI(words, config) : runCLI(words, config);
  }
  return s.RunGUI ? s.RunGUI(config) : runGUI(config);
}

}  // namespace vy::app
