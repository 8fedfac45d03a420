// The window's offline state: the realm out of reach, the installed release offered to play.
#include <memory>
#include <optional>

#include "launcher/cmd/vylauncher/desktop/desktop_launcher.h"
#include "launcher/cmd/vylauncher/desktop/failure_detail.h"
#include "launcher/core/engine/offline_release.h"

namespace vy::app {

bool desktopLauncher::offerOffline(const core::Error& err) {
  std::optional<core::Release> installed = core::offlineRelease(engine_, err);
  if (!installed) return false;
  detailText detail = offlineDetail(*installed, err);
  auto release = std::make_shared<const core::Release>(std::move(*installed));
  change([&](desktopState& s) {
    s.busy = false;
    s.marquee = false;
    s.ready = true;
    s.offline = true;
    s.unreachable = true;
    s.release = std::move(release);
    s.status = "The realm could not be reached";
    s.percent = 0;
    setDetail(s, std::move(detail.line), std::move(detail.more));
  });
  return true;
}

}  // namespace vy::app
