#include "launcher/cmd/vylauncher/app/info_words.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

#include "launcher/cmd/vylauncher/exit_status.h"

#include "launcher/core/engine/engine.h"
#include "launcher/core/safety/install_plan.h"

#ifndef VY_BUILD_TYPE
#define VY_BUILD_TYPE "unknown"
#endif

namespace vy::app {

std::string usageText() {
  // Every line within 79 columns, so that no terminal of the usual 80 wraps one mid-word.
  return fmt::format(
      "usage: {0} [--console] [command]\n"
      "\n"
      "Without arguments the launcher opens its window (there F5 runs the update again\n"
      "and Shift+F5 the repair). A command runs it in the console:\n"
      "  check    tell whether an update is needed; changes no game file\n"
      "  update   bring the game folder in line with the signed release\n"
      "  repair   update, measuring every file from disk instead of trusting the hash\n"
      "           cache, and download again every file that differs\n"
      "  verify   compare the critical files with the signed release\n"
      "  play     update, then start the game (the default, also for --console\n"
      "           alone); when no server can be reached, start the installed release\n"
      "           offline\n"
      "  --help, -h   show this text\n"
      "  --version    show the launcher's version, channel and build\n"
      "\n"
      "Ctrl-C during an update stops it; the next run continues where it left off.\n"
      "\n"
      "Exit statuses:\n"
      "  0  success (also play started offline)\n"
      "  1  any other failure, among them an unreachable server\n"
      "  2  unknown command\n"
      "  3  the launcher cannot start: no trusted keys, no game folder\n"
      "  4  the game folder cannot be used: modified critical files, foreign files,\n"
      "     no install marker\n"
      "  5  the game could not be started\n"
      "  6  the offered release was refused: bad signature or a downgrade\n"
      "  7  this launcher is too old for the current release\n"
      "  130, 143  an update stopped by Ctrl-C (SIGINT) or SIGTERM\n",
      core::kLauncherCopyName);
}

std::string versionText(const Config& config) {
#ifdef VY_FAULT_POINTS
  constexpr const char* kCrashPoints = ", with crash points";
#else
  constexpr const char* kCrashPoints = "";
#endif
  return fmt::format("{} launcher v{}\nchannel: {}\nbuild: {}{}\n", core::kLauncherCopyName, core::LauncherVersion,
                     config.Channel, VY_BUILD_TYPE, kCrashPoints);
}

std::optional<int> answerInfoWord(const std::vector<std::string>& args, const Config& config, std::FILE* out,
                                  std::FILE* err) {
  std::size_t first = !args.empty() && args.front() == "--console" ? 1 : 0;
  if (first >= args.size()) return std::nullopt;
  const std::string& word = args[first];
  std::string text;
  if (word == "--help" || word == "-h") {
    text = usageText();
  } else if (word == "--version") {
    text = versionText(config);
  } else {
    return std::nullopt;
  }
  // A text that did not arrive (a full disk, a closed stream) is a failure a script must see.
  errno = 0;
  const bool written = std::fwrite(text.data(), 1, text.size(), out) == text.size();
  if (std::fflush(out) != 0 || !written || std::ferror(out) != 0) {
    const int why = errno != 0 ? errno : EIO;
    std::fputs(fmt::format("cannot write to standard output: {}\n", std::strerror(why)).c_str(), err);
    return kExitFailure;
  }
  return kExitSuccess;
}

}  // namespace vy::app
