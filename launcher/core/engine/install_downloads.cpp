#include <map>
#include <string>

#include <fmt/format.h>

#include "launcher/core/engine/disk_space.h"
#include "launcher/core/engine/human_bytes.h"
#include "launcher/core/engine/update_steps.h"
#include "launcher/core/errors/kinds.h"
#include "launcher/core/store/delta_download.h"
#include "launcher/core/store/hash_cache.h"
#include "launcher/core/store/install.h"
#include "launcher/core/store/install_leftovers.h"
#include "launcher/core/store/parallel_install.h"
#include "launcher/core/store/received_meter.h"

#ifndef VY_DOWNLOAD_SLOTS
#define VY_DOWNLOAD_SLOTS 8
#endif
#ifndef VY_MULTIPLEXED_SLOTS
#define VY_MULTIPLEXED_SLOTS 128
#endif

namespace vy::core {
namespace {

// Writes the cache back however the installation ends; a failed save only costs hashing
// the files again at the next plan.
struct SaveOnExit {
  hashCache& cache;
  ~SaveOnExit() { (void)cache.save(); }
};

}  // namespace

Status installDownloads(const std::string& root, const Plan& plan, fetcher& source, Environment& env,
                        std::stop_token stop, Progress& progress, EngineResult& result, int slots) {
  const int n = static_cast<int>(plan.Download.size());
  progress.Stage(Stage::Downloading);
  // What the folder already holds is not downloaded. A copy of an identical file is installed
  // like a download and its bar counts it whole; of a file assembled from pieces the bar counts
  // only what comes over the network.
  const bool reuse = plan.Reused > 0;
  const auto pieced = [&](std::size_t i) {
    return i < plan.Local.size() && plan.Local[i].sameAs.empty() && plan.Local[i].reused > 0;
  };
  std::int64_t piecesHeld = 0;
  for (std::size_t i = 0; i < plan.Download.size(); ++i) {
    if (pieced(i)) piecesHeld += plan.Local[i].reused;
  }
  const std::int64_t total = plan.Bytes - piecesHeld;
  if (reuse) {
    progress.Message(fmt::format("{} file(s), {}", n, fetchText(plan.ToFetch(), plan.Bytes)));
  } else {
    progress.Message(fmt::format("{} file(s), {} to download", n, humanBytes(plan.Bytes)));
  }
  hashCache cache = openHashCache(root);
  const SaveOnExit saver{cache};
  // An installation cut short by a crash or a kill leaves its temporary file behind, and
  // nothing else would ever remove it. A piece assembly of a file still to download stays:
  // its pieces are taken up.
  (void)removeInstallLeftovers(root, plan.Download);
  (void)removePartials(root, plan.Download);
  // Before any file is asked for: gigabytes fetched for a disk that cannot hold them are lost.
  if (Status s = checkDiskSpace(root, plan, env); !s) return s;

  // Files download ahead on their own threads; each is still installed only at its turn,
  // here, in plan order. Leaving this scope ends the downloads still running and removes
  // whatever they left.
  // Between the files' own reports, a long file shows its bytes as they come.
  receivedMeter metered(source, progress, total);
  if (piecesHeld > 0) {
    std::map<std::string, std::int64_t> reusedByPath;
    for (std::size_t i = 0; i < plan.Download.size(); ++i) {
      if (pieced(i)) reusedByPath[plan.Download[i].Path] = plan.Local[i].reused;
    }
    metered.expectReuse(std::move(reusedByPath));
  }
  // Over HTTP/2 the downloads share one connection, so more of them at once cost nothing but
  // their bounded buffers, and hide the link's delay behind each other.
  const inFlight limits = slots > 0 ? inFlight{slots, slots} : inFlight{VY_DOWNLOAD_SLOTS, VY_MULTIPLEXED_SLOTS};
  parallelInstall installer(root, plan.Download, metered, env, limits, stop,
                            plan.Local.empty() ? nullptr : &plan.Local);
  std::int64_t sum = 0;
  for (int i = 0; i < n; ++i) {
    if (stop.stop_requested()) return fail(ErrCancelled);
    const File& file = plan.Download[static_cast<std::size_t>(i)];
    progress.File(i + 1, n, file);
    metered.turn(file.Path);
    Result<std::int64_t> bytes = installer.install(static_cast<std::size_t>(i));
    if (!bytes) return fail(bytes.error());
    cache.storeInstalled(root, file);
    ++result.Updated;
    result.BytesMoved += *bytes;
    const auto at = static_cast<std::size_t>(i);
    const bool fetchedLess = pieced(at) && !metered.cameWhole(file.Path);
    sum += fetchedLess ? *bytes - plan.Local[at].reused : *bytes;
    progress.Bytes(sum, metered.total());
  }
  result.BytesFetched = metered.downloaded();
  // The renames must be durable before the sequence is accepted.
  if (Status s = installer.flushFolders(); !s) return s;
  return {};
}

}  // namespace vy::core
