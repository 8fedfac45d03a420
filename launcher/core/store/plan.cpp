#include "launcher/core/store/plan.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "launcher/core/platform/fan_out.h"
#include "launcher/core/store/hash_cache.h"
#include "launcher/core/store/measure.h"
#include "launcher/core/store/progress.h"

namespace vy::core {
namespace {

std::string checkingText(std::int64_t done, std::size_t total) {
  return fmt::format("Checking your files  \u2022  {} of {}", done, total);
}

}  // namespace

int planWorkers() { return static_cast<int>(hardwareWorkers(4, 16)); }

Plan BuildPlan(std::string_view root, const Release& release, Progress* progress, CacheUse use,
               const folderScan* scan) {
  Progress& sink = progress != nullptr ? *progress : nopProgress();
  const std::vector<File>& files = release.Files;
  const std::size_t total = files.size();

  Plan plan;
  plan.Total = static_cast<int>(total);
  hashCache cache = openHashCache(root);

  // One state per release file, each written by exactly one worker and read only after
  // every worker has been joined; the few errors are kept apart, by position.
  std::vector<FileState> states(total, FileError);
  std::mutex errorsMu;
  std::vector<std::pair<std::size_t, Error>> errors;
  std::atomic<std::int64_t> finished{0};
  // Hand-out: a worker claims the next position only when it has finished the previous
  // one, so nobody holds work ahead; positions go out largest file first (release order
  // among equal sizes). Nothing is claimed before the "0 of" message.
  std::vector<std::uint32_t> order(total);
  for (std::size_t i = 0; i < total; ++i) order[i] = static_cast<std::uint32_t>(i);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return files[a].Size > files[b].Size; });
  std::atomic<std::size_t> next{0};

  auto work = [&] {
    for (;;) {
      const std::size_t at = next.fetch_add(1, std::memory_order_relaxed);
      if (at >= total) return;
      const std::size_t pos = order[at];
      Measurement m = measureCached(root, files[pos], &cache, use, scan);
      if (m) {
        states[pos] = *m;
      } else {
        const std::lock_guard lock(errorsMu);
        errors.emplace_back(pos, std::move(m.error()));
      }
      const std::int64_t done = finished.fetch_add(1, std::memory_order_relaxed) + 1;
      if (done % 1000 == 0) sink.Message(checkingText(done, total));
    }
  };
  // Nothing here throws but allocation; a file a failed worker left unmeasured keeps FileError
  // and is downloaded.
  (void)runWorkers(static_cast<std::size_t>(planWorkers()), work, [&] { sink.Message(checkingText(0, total)); });

  (void)cache.save();  // a failed save only costs hashing again next run

  std::sort(errors.begin(), errors.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [pos, err] : errors) plan.Errors.push_back(PlanError{files[pos].Path, err.text()});
  for (std::size_t i = 0; i < total; ++i) {
    const File& file = files[i];
    if (states[i] == FileOK) {
      ++plan.OK;
      continue;
    }
    plan.Download.push_back(file);
    plan.Bytes += file.Size;
  }
  std::stable_sort(plan.Download.begin(), plan.Download.end(), [](const File& a, const File& b) {
    if (a.Critical != b.Critical) return a.Critical;
    return a.Size > b.Size;
  });
  return plan;
}

}  // namespace vy::core
