// Deleting the files a new release dropped: only those the verified previous release
// installed and that are still exactly as it shipped them. No shared state.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/core/errors/error.h"
#include "launcher/core/platform/environment.h"
#include "launcher/core/release/release.h"
#include "launcher/core/release/trust.h"

namespace vy::core {

// What a removal deleted (paths relative to the install root, "/" separators), one joined
// error for the deletions that failed, if any, and a line for each file that it would have
// deleted but left in place on purpose.
struct Removal {
  std::vector<std::string> Removed;
  std::optional<Error> Err;
  std::vector<std::string> Notes = {};
};

// The verified saved release of the install root for channel; none without trust or for
// any problem with the saved copy.
[[nodiscard]] std::optional<Release> previousRelease(const std::string& root, const Trust* trust,
                                                     std::string_view channel);

// Deletes each file of previous that next no longer lists (compared by cleanRel without
// regard to case) when it still has previous's size and SHA-256, then its folders that
// became empty. The player's config.ini is never deleted, nor the running executable (a
// note says so). ErrNotInstall changes nothing.
[[nodiscard]] Removal RemoveDropped(const std::string& root, std::string_view product, std::string_view channel,
                                    const std::optional<Release>& previous, const Release& next, Environment& env);

// Deletes the entry rel (relative to root, "/" separators) from its folder, reached without
// following symbolic links below root; a link as the entry itself is deleted, not its target.
// Failures read "remove <local>: <reason>", where a link on the way is named as the reason.
[[nodiscard]] Status removeBeneath(std::string_view root, std::string_view rel, std::string_view local);

// Removes folder and then its parents while they are empty, stopping at root (never
// removed), at anything outside it and at a symbolic link on the way.
void removeEmptyParents(std::string_view root, std::string_view folder);

}  // namespace vy::core
