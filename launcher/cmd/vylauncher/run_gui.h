// The window front end's entry. This build has no window: the call says so and fails.
// Main thread only.
#pragma once

#include <cstdio>

#include "launcher/cmd/vylauncher/config.h"

namespace vy::app {

// Writes one line to err saying that the window is not available and how to use the console; 1.
[[nodiscard]] int runGUI(const Config& config, std::FILE* err = stderr);

}  // namespace vy::app
