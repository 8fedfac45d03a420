// The running executable's path as the operating system reported it at start.
#pragma once

#include <string>

namespace vy::core {

// Absolute, symbolic links resolved (when possible) and lexically cleaned; empty when the
// system reports no path. Thread-safe.
[[nodiscard]] std::string osExecutable();

// The path as reported, links kept: a relative one is made absolute against the working
// directory at start (a leading "./" dropped), nothing else is changed. Starting this path
// again runs whatever now stands at the place the launcher was started from, which after a
// self-update is the new launcher even where that place was a link. Linux reports the
// resolved path already. Empty as for osExecutable. Both are taken at start: a later rename of
// the running file (a self-update sets it aside) does not change them. Thread-safe.
[[nodiscard]] std::string osReportedExecutable();

}  // namespace vy::core
