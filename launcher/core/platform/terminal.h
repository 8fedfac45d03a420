// Whether a stream is a terminal, and how wide it is now. Thread-safe.
#pragma once

#include <optional>

namespace vy::core {

// The columns of the terminal on descriptor fd, asked afresh on every call so that a resized
// window is followed; 80 for a terminal that does not say. nullopt when fd is no terminal
// (a file, a pipe, /dev/null).
[[nodiscard]] std::optional<int> terminalColumns(int fd);

}  // namespace vy::core
