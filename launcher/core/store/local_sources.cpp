#include "launcher/core/store/local_sources.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "launcher/core/platform/fan_out.h"
#include "launcher/core/release/paths.h"
#include "launcher/core/store/delta_download.h"
#include "launcher/core/store/file_state.h"
#include "launcher/core/store/hash_cache.h"
#include "launcher/core/store/install.h"
#include "launcher/core/store/paths.h"

namespace vy::core {
namespace {

std::string lowerHex(std::string_view h) {
  std::string out(h);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Hashes of the files the folder holds, with a release path of each.
std::map<std::string, std::string> knownFiles(std::string_view root, const Release& release,
                                              const std::vector<File>* previous, const Plan& plan) {
  std::set<std::string> downloading, listed;
  for (const File& f : plan.Download) downloading.insert(hashCache::keyOf(f.Path));
  for (const File& f : release.Files) listed.insert(hashCache::keyOf(f.Path));
  std::map<std::string, std::string> known;
  // Current files: the plan just measured them equal to the release.
  for (const File& f : release.Files) {
    if (!downloading.contains(hashCache::keyOf(f.Path))) known.emplace(lowerHex(f.SHA256), f.Path);
  }
  if (previous == nullptr) return known;
  // Files this release drops: only what the cache vouches for, as for any unchanged file. A
  // path this release still lists is either current (above) or about to be replaced.
  hashCache cache = openHashCache(root);
  for (const File& f : *previous) {
    if (!isCleanRel(f.Path) || listed.contains(hashCache::keyOf(f.Path))) continue;
    const std::string sha = lowerHex(f.SHA256);
    if (known.contains(sha)) continue;
    Result<FileInfo> info = statFile(filePath(root, f.Path));
    if (!info || info->IsDir || info->IsSpecial || info->Size != f.Size) continue;
    std::optional<std::string> cached = cache.lookup(f.Path, *info);
    if (cached && *cached == sha) known.emplace(sha, f.Path);
  }
  return known;
}

}  // namespace

void findLocalSources(std::string_view root, const Release& release, const std::vector<File>* previous, Plan& plan,
                      fetcher& source, std::stop_token stop, std::int64_t indexBudget) {
  plan.Local.clear();
  plan.Reused = 0;
  if (plan.Download.empty()) return;
  const std::map<std::string, std::string> known = knownFiles(root, release, previous, plan);
  std::vector<localSources> local(plan.Download.size());
  bool any = false;
  std::vector<std::size_t> surveys;
  for (std::size_t i = 0; i < plan.Download.size(); ++i) {
    const File& f = plan.Download[i];
    if (const auto it = known.find(lowerHex(f.SHA256)); it != known.end()) {
      local[i].sameAs = it->second;
      local[i].reused = f.Size;
      any = true;
    } else if (f.Chunks) {
      surveys.push_back(i);
      any = true;
    }
  }
  if (!any) return;

  // Chunking reads each current file once; a few files at a time keep the disk busy. The
  // surveys are held until their files are installed, so what their indexes cost is bounded:
  // past the budget, files come whole (those first in the plan keep their pieces).
  std::atomic<std::int64_t> budget{indexBudget};
  // Each survey's failure is its own: that file comes whole, the others go on.
  (void)forEachIndex(surveys.size(), FanOut{.workers = 4, .stop = stop},
                     [&](std::size_t k, const std::stop_token& abandon) -> Status {
                       localSources& l = local[surveys[k]];
                       l.surveyed = true;
                       const std::int64_t cost = plan.Download[surveys[k]].Chunks->Size;
                       std::int64_t left = budget.load();
                       while (left >= cost && !budget.compare_exchange_weak(left, left - cost)) {
                       }
                       if (left < cost) return {};
                       Result<pieceSurvey> found = surveyPieces(root, plan.Download[surveys[k]], source, abandon);
                       if (!found || !found->worthIt()) {
                         budget.fetch_add(cost);  // not kept
                         return {};
                       }
                       l.reused = found->oldBytes + found->partialBytes;
                       l.pieces = std::make_shared<const pieceSurvey>(std::move(*found));
                       return {};
                     });
  for (const localSources& l : local) plan.Reused += l.reused;
  plan.Local = std::move(local);
}

}  // namespace vy::core
