#include <future>
#include <optional>
#include <system_error>

#include "launcher/core/engine/engine.h"
#include "launcher/core/engine/folder_lock.h"
#include "launcher/core/engine/update_steps.h"
#include "launcher/core/errors/kinds.h"
#include "launcher/core/safety/dropped_files.h"
#include "launcher/core/safety/install_marker.h"
#include "launcher/core/store/folder_scan.h"
#include "launcher/core/store/path_limits.h"

namespace vy::core {
namespace {

std::future<folderScan> startWalk(const std::string& root) {
  auto walk = [root] { return folderScan::walk(root); };
  try {
    return std::async(std::launch::async, walk);
  } catch (const std::system_error&) {
    return std::async(std::launch::deferred, walk);  // out of threads: walked when asked
  }
}

}  // namespace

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

  // The folder is walked while the release downloads: the search for the running launcher,
  // the plan, the foreign-file search and the clean-up all read this one walk.
  std::future<folderScan> walking = startWalk(root);

  Release tooOld;
  Result<Release> fetched = Fetch(&tooOld, &p);
  if (!fetched && !is(fetched.error(), ErrLauncherTooOld)) return fail(fetched.error());
  // A file that the system cannot reach by name here would be installed through descriptors
  // and then never found by the checks, the game or the player: refused before any download.
  if (fetched) {
    if (Status s = checkPathLimits(root, *fetched); !s) return fail(s.error());
  }
  std::optional<Release> current = fetched ? std::move(*fetched) : std::move(tooOld);
  folderScan scan = walking.get();
  // A replaced launcher ends the update here; the new one runs it again, and only its
  // complete update accepts the sequence.
  Result<std::optional<EngineResult>> self = updateSelf(*current, p, stop, &scan);
  if (!self) return fail(self.error());
  if (*self) return std::move(**self);
  if (!fetched) return fail(fetched.error());

  // Read before saveRelease replaces it: the plan looks in it for files this release renamed,
  // the clean-up compares with it. A copy of exactly the fetched bytes is that release,
  // verified a moment ago: it lists the same files, so nothing was dropped or renamed and no
  // replaced texture was shipped before, which is what the plan and the clean-up do without a
  // previous release; decoding and verifying it again would only repeat the fetch's work.
  const bool savedIsCurrent = savedReleaseIsCurrent();
  const std::optional<Release> saved =
      savedIsCurrent ? std::nullopt : previousRelease(root, keysInForce().get(), cfg_.Channel);

  // The release moves into the result, which holds it from here on.
  EngineResult result = planFor(std::move(*current), &p, use, stop, &saved, &scan);
  const Release& release = result.Release;
  if (result.Plan->NeedsUpdate()) {
    if (Status s = installDownloads(root, *result.Plan, *client_, env_, stop, p, result); !s) return fail(s.error());
    // What was installed changed the folder: the checks below look at it as it is now.
    scan = folderScan::walk(root, folderScan::Detail::Types);
  }
  // Accepted before the checks below, so a release that then fails them is still no
  // downgrade target.
  // With a key document, the key that raised the watermark is kept, so that revoking it
  // can undo the raise.
  const std::string raisedBy = trust_.RootKeys.empty() || !envelope_ ? std::string() : envelope_->KeyID;
  if (Status s = state_->Accept(release.Channel, release.Sequence, raisedBy); !s) {
    p.Message("warning: could not persist the anti-downgrade watermark: " + s.error().text());
  }
  p.Stage(Stage::Verifying);
  if (Status s = checkInstalled(cfg_, release, env_, p, result, &scan); !s) return fail(s.error());
  if (!result.Quarantined.empty()) scan = folderScan::walk(root, folderScan::Detail::Types);

  cleanUp(cfg_, release, saved, env_, p, &scan);
  // A copy that held exactly these bytes a moment ago still does: nothing since writes there.
  if (Status s = savedIsCurrent ? Status{} : saveRelease(); !s) {
    p.Message("warning: could not save the release for the game's own check: " + s.error().text());
  }
  result.UpToDate = result.Updated == 0;
  p.Stage(Stage::Ready);
  return result;
}

}  // namespace vy::core
