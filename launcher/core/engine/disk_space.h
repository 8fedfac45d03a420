// The free-space check before an update downloads anything: what the update will put on the
// game folder's file system at its most, against what that file system has free. Reads only;
// callable from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "launcher/core/errors/error.h"
#include "launcher/core/platform/environment.h"
#include "launcher/core/store/plan.h"

namespace vy::core {

// Staged files that may wait for their turn beside the files they replace, at most: the
// replaced bytes of this many of the largest count twice.
inline constexpr int kStagedAtOnce = 8;

// The bytes the plan's downloads add on disk at their most: each file's new bytes beyond the
// file it replaces (what its partial already holds aside), plus, for the kStagedAtOnce largest,
// the bytes of the replaced file, which stays until the new one is renamed over it.
[[nodiscard]] std::int64_t diskSpaceNeeded(const std::string& root, const Plan& plan);

// Fails with "needs %s free on %s, %s available" when the game folder's file system has less
// free than diskSpaceNeeded; a file system that cannot say how much it has free is not
// refused (a full disk still fails the write that meets it).
[[nodiscard]] Status checkDiskSpace(const std::string& root, const Plan& plan, Environment& env);

}  // namespace vy::core
