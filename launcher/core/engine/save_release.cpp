#include "launcher/core/engine/engine.h"
#include "launcher/core/platform/atomic_file.h"
#include "launcher/core/store/paths.h"

namespace vy::core {

Status Engine::saveRelease() {
  if (!envelope_) return {};
  // Replaced like every other small file, never removed first: the game may read the copy at
  // any moment, and a crash must leave the old copy or the new one.
  return writeAtomicBeneath(cfg_.InstallRoot, kSavedReleaseName, encodeEnvelope(*envelope_), 0644);
}

}  // namespace vy::core
