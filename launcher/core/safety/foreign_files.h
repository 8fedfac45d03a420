// Finding files of an executable type in the game folder that the release does not list.
// No shared state; callable from any thread.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/core/errors/error.h"
#include "launcher/core/platform/environment.h"
#include "launcher/core/release/release.h"
#include "launcher/core/store/folder_scan.h"

namespace vy::core {

// Lower-case extensions, with the dot, of the file types that count as executable.
inline const std::set<std::string, std::less<>> executableExts{".dll", ".asi", ".exe", ".ocx", ".drv",
                                                               ".cpl", ".scr", ".sys", ".com"};

// Whether a path's final element ends in one of executableExts, in any letter case.
[[nodiscard]] bool isExecutableType(std::string_view path);

// The most FindForeign returns: one past what Quarantine accepts, so callers can tell.
inline constexpr std::size_t kMaxForeignFound = 21;

// Executable-type files under the install root that the release does not account for, as
// paths relative to the root with "/" and their on-disk case, in walk order (depth-first,
// names in byte order, links not followed, the root's own ".vylauncher" skipped). A release
// path accounts for one entry: the one of its exact name, or when there is none, the first
// met whose path differs from it only in case (folders included); the launcher folder is
// chosen the same way. The running executable is never foreign. Stops after
// kMaxForeignFound. Fails with ErrNotInstall without walking, or when the root itself cannot
// be read. scan: a walk of root taken since the folder last changed, read instead of walking
// again (folderScan's walk is the one described here).
[[nodiscard]] Result<std::vector<std::string>> FindForeign(const std::string& root, std::string_view product,
                                                           std::string_view channel, const Release& release,
                                                           Environment& env, const folderScan* scan = nullptr);

}  // namespace vy::core
