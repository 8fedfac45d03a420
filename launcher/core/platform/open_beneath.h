// Opening folders below a root one element at a time without following symbolic links, so
// that writes, deletions and moves made relative to the descriptor (openat, unlinkat,
// renameat, mkdirat) stay below the root even when a link is swapped in after a check.
// No shared state; thread-safe.
#pragma once

#include <string_view>

#include <sys/types.h>

#include "launcher/core/errors/error.h"
#include "launcher/core/platform/unique_fd.h"

namespace vy::core {

// An open folder descriptor, closed when the value goes.
using FolderFd = UniqueFd;

// Opens root, following links (the root itself may be one), then each "/"-separated element
// of rel as a folder that must not be a symbolic link; empty and "." elements are skipped, so
// "" and "." give the root. Failures name the local path (root, "/", the elements so far): a
// symbolic link fails with ELOOP and "<path> is a symbolic link"; anything else with the
// errno and "open <path>: <reason>" (ENOENT for a missing element, ENOTDIR for a file). A
// ".." element fails with EINVAL: it would climb instead of descending.
[[nodiscard]] Result<FolderFd> openBeneath(std::string_view root, std::string_view rel);

// The same, but first creates the root with its parents and then each missing element with
// mkdirat and the permission (the umask applies). An element that exists and is not a folder
// fails with ENOTDIR and "mkdir <path>: Not a directory".
[[nodiscard]] Result<FolderFd> makeBeneath(std::string_view root, std::string_view rel, mode_t permission);

// The folder that holds path, made as needed with the permission. When path lies below root
// (element by element, lexically: empty and "." elements aside, ".." taking back the element
// before it), root and the folders below it are made and entered as makeBeneath does, so that
// a symbolic link below root is refused. Otherwise (root empty, path elsewhere or climbing out
// of root) the folder is made and opened by name, links followed.
[[nodiscard]] Result<FolderFd> makeParentWithin(std::string_view root, std::string_view path, mode_t permission);

// Whether err is the refusal of a symbolic link by openBeneath or makeBeneath.
[[nodiscard]] bool isLinkRefusal(const Error& err);

}  // namespace vy::core
