#include <optional>

#include "launcher/core/engine/engine.h"
#include "launcher/core/engine/folder_lock.h"
#include "launcher/core/engine/update_steps.h"
#include "launcher/core/errors/kinds.h"
#include "launcher/core/safety/dropped_files.h"
#include "launcher/core/safety/install_marker.h"

namespace vy::core {

Result<EngineResult> Engine::Update(std::stop_token stop, Progress* progress, CacheUse use) {
  Progress& p = progress != nullptr ? *progress : nopProgress();
  const std::string& root = cfg_.InstallRoot;
  // Before anything else, the network included: nothing happens in a folder that is not ours.
  if (Status s = requireInstall(root, cfg_.Product, cfg_.Channel); !s) return fail(s.error());
  p.Stage(Stage::Checking);
  // Held to the end: a second launcher on this folder waits here rather than install, accept
  // or clean up beside this one.
  Result<heldLock> folder = lockGameFolder(root, cfg_.LockWait, stop, p);
  if (!folder) return fail(folder.error());
  // A launcher that waited, or was started before another finished, would otherwise check the
  // release against the watermark it read at its start.
  state_->Refresh();

  Release tooOld;
  Result<Release> fetched = Fetch(&tooOld);
  if (!fetched && !is(fetched.error(), ErrLauncherTooOld)) return fail(fetched.error());
  // Held as an optional so that the clean-up can take it as the previous release without a copy.
  const std::optional<Release> current = fetched ? std::move(*fetched) : std::move(tooOld);
  const Release& release = *current;
  // A replaced launcher ends the update here; the new one runs it again, and only its
  // complete update accepts the sequence.
  Result<std::optional<EngineResult>> self = updateSelf(release, p, stop);
  if (!self) return fail(self.error());
  if (*self) return std::move(**self);
  if (!fetched) return fail(fetched.error());

  // Read before saveRelease replaces it: the plan looks in it for files this release renamed,
  // the clean-up compares with it. A copy of exactly the fetched bytes is that release,
  // verified a moment ago; decoding and verifying it again would only repeat the fetch's work.
  const bool savedIsCurrent = savedReleaseIsCurrent();
  const std::optional<Release> saved = savedIsCurrent ? std::nullopt : previousRelease(root, &trust_, cfg_.Channel);

  EngineResult result = planFor(release, &p, use, stop, &saved);
  if (result.Plan->NeedsUpdate()) {
    if (Status s = installDownloads(root, *result.Plan, *client_, env_, stop, p, result); !s) return fail(s.error());
  }
  // Accepted before the checks below, so a release that then fails them is still no
  // downgrade target.
  if (Status s = state_->Accept(release.Channel, release.Sequence); !s) {
    p.Message("warning: could not persist the anti-downgrade watermark: " + s.error().text());
  }
  p.Stage(Stage::Verifying);
  if (Status s = checkInstalled(cfg_, release, env_, p, result); !s) return fail(s.error());

  cleanUp(cfg_, release, savedIsCurrent ? current : saved, env_, p);
  if (Status s = saveRelease(); !s) {
    p.Message("warning: could not save the release for the game's own check: " + s.error().text());
  }
  result.UpToDate = result.Updated == 0;
  p.Stage(Stage::Ready);
  return result;
}

}  // namespace vy::core
