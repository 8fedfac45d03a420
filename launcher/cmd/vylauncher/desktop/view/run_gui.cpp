#include "launcher/cmd/vylauncher/desktop/view/run_gui.h"

#include <fmt/format.h>

#include <memory>
#include <string>
#include <utility>

#include "launcher/cmd/vylauncher/desktop/desktop_launcher.h"
#include "launcher/cmd/vylauncher/desktop/view/desktop_application.h"
#include "launcher/cmd/vylauncher/desktop/view/desktop_window.h"
#include "launcher/cmd/vylauncher/desktop/view/display_probe.h"
#include "launcher/cmd/vylauncher/desktop/view/window_keys.h"
#include "launcher/cmd/vylauncher/exit_status.h"
#include "launcher/core/engine/engine.h"
#include "launcher/core/release/trust.h"

namespace vy::app {
namespace {

void line(std::FILE* err, const std::string& text) {
  std::fputs(text.c_str(), err);
  std::fflush(err);
}

}  // namespace

int runGUI(const Config& config, std::FILE* err) {
  auto trust = core::LoadTrust();
  if (!trust) {
    line(err, fmt::format("cannot load launcher trust: {}\n", trust.error().text()));
    return kExitCannotStart;
  }
  core::EngineOptions options;
  options.Client.extraCAFile = config.ExtraCAFile;
  options.Client.caFile = config.BundledCAFile;
  auto engine = core::Engine::NewEngine(*trust, engineConfig(config), std::move(options));
  if (!engine) {
    line(err, fmt::format("cannot start launcher: {}\n", engine.error().text()));
    return kExitCannotStart;
  }
  // Qt ends the process when no window system answers; a player who starts the launcher from a
  // text-only session is better served by a line that points at the console.
  if (!displayReachable()) {
    line(err,
         "there is no display to open the launcher window on; start it with a command word "
         "(check | update | repair | verify | play) or --console\n");
    return kExitFailure;
  }

  // Qt keeps references to these for the application's life.
  static int argc = 1;
  static char name[] = "vylauncher";
  static char* argv[] = {name, nullptr};
  desktopApplication app(argc, argv);

  // The window exists before the controller and goes after it: the controller's tasks post
  // renders to the window until they are joined.
  desktopLauncher* controller = nullptr;
  desktopWindow window(config.Title, config.Channel,
                       {.onPrimary = [&] { controller->onPrimary(); },
                        .openLink = [&](const std::string& link) { controller->openLink(link); },
                        .onClose = [&] { controller->close(); }});
  desktopLauncher launcher(config, **engine, window.ui());
  controller = &launcher;
  bindWindowKeys(
      window, [&] { launcher.startUpdate(); }, [&] { launcher.startUpdate(core::CacheUse::Remeasure); });

  window.show();
  launcher.start();
  app.exec();
  // A download in progress does not hold a closed window's process: it ends here without
  // waiting, and the next update removes the half-written temporary file.
  if (!launcher.shutdown()) launcher.exitProcess();
  return kExitSuccess;
}

}  // namespace vy::app
