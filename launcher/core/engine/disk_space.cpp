#include "launcher/core/engine/disk_space.h"

#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <vector>

#include <fmt/format.h>

#include "launcher/core/engine/human_bytes.h"
#include "launcher/core/store/partial_file.h"
#include "launcher/core/store/paths.h"

namespace vy::core {

std::int64_t diskSpaceNeeded(const std::string& root, const Plan& plan) {
  std::int64_t need = 0;
  std::vector<std::int64_t> overlap;
  for (const File& f : plan.Download) {
    struct stat st {};
    const std::string dest = filePath(root, f.Path);
    const std::int64_t old = ::lstat(dest.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? st.st_size : 0;
    // Only a file of kResumeMinBytes or more downloads through a partial.
    const std::int64_t held = f.Size >= kResumeMinBytes ? partialHeld(root, f) : 0;
    const std::int64_t fresh = std::max<std::int64_t>(f.Size - held, 0);
    need += std::max<std::int64_t>(fresh - old, 0);
    overlap.push_back(std::min(fresh, old));
  }
  const auto most = std::min<std::size_t>(overlap.size(), kStagedAtOnce);
  std::partial_sort(overlap.begin(), overlap.begin() + static_cast<std::ptrdiff_t>(most), overlap.end(),
                    std::greater<>());
  for (std::size_t i = 0; i < most; ++i) need += overlap[i];
  return need;
}

Status checkDiskSpace(const std::string& root, const Plan& plan, Environment& env) {
  const std::int64_t need = diskSpaceNeeded(root, plan);
  if (need == 0) return {};
  Result<std::int64_t> free = env.freeBytes(root);
  if (!free || *free >= need) return {};
  return fail(errorf("needs {} free on {}, {} available", humanBytes(need), root, humanBytes(*free)));
}

}  // namespace vy::core
