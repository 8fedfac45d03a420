#include "launcher/core/engine/folder_lock.h"

#include <algorithm>

#include <fmt/format.h>

#include "launcher/core/errors/kinds.h"
#include "launcher/core/platform/environment.h"
#include "launcher/core/platform/open_beneath.h"
#include "launcher/core/platform/parent_folder.h"
#include "launcher/core/store/paths.h"

namespace vy::core {
namespace {

// How often a waiting launcher tries again; the other one's whole update takes far longer.
constexpr std::chrono::milliseconds kRetryEvery{100};

std::string waitText(std::chrono::milliseconds wait) {
  if (wait.count() % 1000 == 0) return fmt::format("{} s", wait.count() / 1000);
  return fmt::format("{} ms", wait.count());
}

// The lock file is opened inside the launcher's folder as entered below the root, so that a
// symbolic link put in its place is refused rather than followed.
Result<std::optional<heldLock>> attempt(const std::string& root, const std::string& path) {
  Result<FolderFd> folder = openBeneath(root, parentFolder(kFolderLockName));
  if (!folder) return fail(prefixed("lock the game folder", folder.error()));
  Result<std::optional<heldLock>> got = tryLockFileAt(folder->get(), path);
  if (!got) return fail(prefixed("lock the game folder", got.error()));
  return got;
}

}  // namespace

Result<heldLock> lockGameFolder(const std::string& root, std::optional<std::chrono::milliseconds> wait,
                                std::stop_token stop, Progress& progress) {
  const std::string path = joinInstall(root, kFolderLockName);
  Result<std::optional<heldLock>> got = attempt(root, path);
  if (!got) return fail(got.error());
  if (*got) return std::move(**got);

  progress.Message(std::string(kFolderBusyMessage));
  // Real time, not a test environment's: this waits for another process, and a stop
  // request (closing the window) must end the wait at once.
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  for (;;) {
    std::chrono::milliseconds nap = kRetryEvery;
    if (wait) {
      const auto left = *wait - std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
      nap = std::clamp(left, std::chrono::milliseconds(0), kRetryEvery);
    }
    realEnvironment().pause(nap, stop);
    if (stop.stop_requested()) return fail(ErrCancelled);
    got = attempt(root, path);
    if (!got) return fail(got.error());
    if (*got) return std::move(**got);
    if (wait && Clock::now() - start >= *wait) {
      return fail(wrap(ErrFolderBusy, fmt::format("gave up after waiting {}", waitText(*wait))));
    }
  }
}

}  // namespace vy::core
