// Whether the paths of a release name distinct files on every file system the launcher runs on.
// On macOS (case-insensitive and normalising by default) two paths that differ only in letter
// case or in Unicode normal form are one file, and the launcher compares paths without regard
// to case everywhere: such a release could never be installed so that every file matches.
// Pure function; thread-safe.
#pragma once

#include <vector>

#include "launcher/core/errors/error.h"
#include "launcher/core/release/release.h"

namespace vy::core {

// The first pair of files that would be one file, or a file standing where another needs a
// folder, named both in the message; no error when every path names its own file.
[[nodiscard]] Status distinctPaths(const std::vector<File>& files);

}  // namespace vy::core
