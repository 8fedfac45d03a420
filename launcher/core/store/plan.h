// The update plan: which release files must be downloaded, found by measuring every file on
// a bounded pool of worker threads. A finished Plan is a plain value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/core/release/release.h"
#include "launcher/core/store/install.h"
#include "launcher/core/store/measure.h"

namespace vy::core {

class Progress;

struct PlanError {
  std::string Path;  // the release path as the release writes it
  std::string Err;   // the measuring error's text
};

struct Plan {
  int Total = 0;                  // files in the release
  int OK = 0;                     // files found FileOK
  std::vector<File> Download;     // in download order: critical first, then larger first, stable
  std::int64_t Bytes = 0;         // sum of Download's sizes
  std::vector<PlanError> Errors;  // files whose measuring failed (also in Download), release order
  // What the folder already holds of each file of Download (findLocalSources): empty, or
  // one entry for each, in Download's order.
  std::vector<localSources> Local;
  std::int64_t Reused = 0;  // of Bytes, what need not come over the network

  // The bytes that must be downloaded.
  [[nodiscard]] std::int64_t ToFetch() const { return Bytes - Reused; }

  [[nodiscard]] bool NeedsUpdate() const { return !Download.empty(); }
};

// Measures every release file through the install folder's hash cache on 4 to 16 threads,
// sending "Checking your files  •  n of total" messages (0 first, then each multiple of
// 1000) to progress (none: NopProgress) from those threads. Never fails: a file that cannot
// be measured becomes a PlanError and is downloaded anyway. use Remeasure hashes every file
// whose size matches and rewrites its cache entry from what it found.
[[nodiscard]] Plan BuildPlan(std::string_view root, const Release& release, Progress* progress = nullptr,
                             CacheUse use = CacheUse::Trust);

// The number of measuring threads: the logical processors, kept within 4 to 16.
[[nodiscard]] int planWorkers();

}  // namespace vy::core
