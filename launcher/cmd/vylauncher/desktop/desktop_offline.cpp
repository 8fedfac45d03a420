// The window's offline state: the realm out of reach, the installed release offered to play.
#include <algorithm>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "launcher/cmd/vylauncher/desktop/desktop_launcher.h"
#include "launcher/cmd/vylauncher/error_text.h"
#include "launcher/cmd/vylauncher/offline_play.h"
#include "launcher/core/engine/offline_release.h"

namespace vy::app {

bool desktopLauncher::offerOffline(const core::Error& err) {
  std::optional<core::Release> installed = core::offlineRelease(engine_, err);
  if (!installed) return false;
  // The way back to the update comes first: the detail line is cut at its end.
  std::string detail = fmt::format("The installed {} can be played offline; press F5 to try again  \u2022  {}",
                                   installedVersionName(*installed), reportErrText(err));
  std::replace(detail.begin(), detail.end(), '\n', ' ');
  auto release = std::make_shared<const core::Release>(std::move(*installed));
  change([&](desktopState& s) {
    s.busy = false;
    s.marquee = false;
    s.ready = true;
    s.offline = true;
    s.release = std::move(release);
    s.status = "The realm could not be reached";
    s.percent = 0;
    s.detail = std::move(detail);
  });
  return true;
}

}  // namespace vy::app
