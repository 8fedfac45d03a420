#include <algorithm>

#include "launcher/core/engine/engine.h"
#include "launcher/core/errors/kinds.h"
#include "launcher/core/release/paths.h"
#include "launcher/core/store/folder_scan.h"
#include "launcher/core/store/install.h"
#include "launcher/core/store/install_leftovers.h"
#include "launcher/core/store/measure.h"
#include "launcher/core/store/paths.h"
#include "launcher/core/store/received_meter.h"
#include "launcher/core/store/running_executable.h"

namespace vy::core {

Result<std::optional<EngineResult>> Engine::updateSelf(const Release& release, Progress& progress, std::stop_token stop,
                                                       const folderScan* scan) {
  const std::string& root = cfg_.InstallRoot;
  // The provider is asked once for the whole release, not once per file.
  const runningExecutable self(env_);
  const auto running = std::find_if(release.Files.begin(), release.Files.end(), [&](const File& f) {
    // Where the walk saw no link, a file named otherwise is not the launcher: that spares the
    // cleaning and the lstat of every path.
    if (scan != nullptr) {
      const std::string rel = cleanRel(f.Path);
      const std::size_t slash = rel.rfind('/');
      if (!self.mayBeNamed(slash == std::string::npos ? rel : rel.substr(slash + 1)) && scan->noLinkAt(rel)) {
        return false;
      }
    }
    return self.matches(joinInstall(root, f.Path));
  });
  if (running == release.Files.end()) return std::nullopt;
  // Only the first entry that names the running launcher decides: a match means this
  // launcher is the release's, and a measuring failure is left to the update that follows.
  const Measurement m = measure(joinInstall(root, running->Path), *running);
  if (!m || *m == FileOK) return std::nullopt;

  progress.Stage(Stage::Downloading);
  progress.Message("Updating the launcher");
  progress.File(1, 1, *running);
  // A self-update cut short leaves its temporary file beside the launcher, where the game's
  // own update installs nothing whenever the release changes no file there.
  (void)removeInstallLeftovers(root, {*running});
  receivedMeter metered(*client_, progress, running->Size);
  metered.turn(running->Path);
  Result<std::int64_t> n = installWithRetry(root, *running, metered, env_, stop);
  if (!n && stop.stop_requested()) return fail(ErrCancelled);
  if (!n) return fail(prefixed("updating the launcher", n.error()));
  progress.Bytes(*n, *n);

  EngineResult result;
  result.Release = release;
  result.Updated = 1;
  result.BytesMoved = *n;
  result.BytesFetched = metered.downloaded();
  result.SelfUpdated = true;
  return result;
}

}  // namespace vy::core
