#include "launcher/core/engine/offline_release.h"

#include "launcher/core/errors/kinds.h"
#include "launcher/core/safety/verified_release.h"
#include "launcher/core/store/measure.h"

namespace vy::core {

std::optional<Release> offlineRelease(Engine& engine, const Error& updateError) {
  if (!is(updateError, ErrUnreachable)) return std::nullopt;
  std::optional<Release> saved =
      verifiedReleaseAt(engine.ReleasePath(), *engine.keysInForce(), engine.config().Channel);
  if (!saved || saved->MinLauncher > LauncherVersion) return std::nullopt;
  // Exactly the watermark: an older genuine release copied into the folder is no way back to
  // it, and a folder whose state was lost (watermark 0) starts nothing offline.
  engine.state().Refresh();
  const std::uint64_t accepted = engine.state().HighestAcceptedFor("", saved->Channel);
  if (accepted == 0 || saved->Sequence != accepted) return std::nullopt;
  Result<std::vector<File>> differing = VerifyCritical(engine.InstallRoot(), *saved);
  if (!differing || !differing->empty()) return std::nullopt;
  return saved;
}

}  // namespace vy::core
