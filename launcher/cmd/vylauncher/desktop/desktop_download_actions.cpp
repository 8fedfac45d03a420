// The window's download controls: pause and resume, and the bandwidth limit.
#include <array>

#include <fmt/format.h>

#include "launcher/cmd/vylauncher/desktop/desktop_launcher.h"
#include "launcher/core/engine/human_bytes.h"
#include "launcher/core/engine/transfer_rate.h"
#include "launcher/core/store/launcher_settings.h"

namespace vy::app {

std::string limitButtonText(std::int64_t rate) {
  return rate > 0 ? "Limit: " + core::speedText(static_cast<double>(rate)) : std::string("Limit: off");
}

std::int64_t nextDownloadLimit(std::int64_t rate) {
  for (std::size_t i = 0; i < kDownloadLimits.size(); ++i) {
    if (kDownloadLimits[i] == rate) return kDownloadLimits[(i + 1) % kDownloadLimits.size()];
  }
  // A limit the console or an edited file set: the choices start again.
  return kDownloadLimits.front();
}

void desktopLauncher::onPause() {
  core::downloadControl& control = engine_.downloads();
  const bool pause = !control.paused();
  if (pause) {
    control.pause();
  } else {
    control.resume();
  }
  change([&](desktopState& s) {
    s.paused = pause;
    s.rate.reset();
    if (pause && s.totalBytes > 0) {
      s.figures = fmt::format("paused at {} of {}", core::humanBytes(s.doneBytes), core::humanBytes(s.totalBytes));
    }
  });
}

void desktopLauncher::onLimit() {
  core::downloadControl& control = engine_.downloads();
  const std::int64_t next = nextDownloadLimit(control.limit());
  control.setLimit(next);
  const core::Status saved = core::saveLauncherSettings(engine_.InstallRoot(), {.downloadLimit = next});
  change([&](desktopState& s) {
    s.limitText = limitButtonText(next);
    if (!saved) s.detail = "warning: the limit holds for this run only: " + saved.error().text();
  });
}

}  // namespace vy::app
