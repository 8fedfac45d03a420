// The window front end's whole run: trust, engine, the window, its tasks and the event loop.
// Main thread only, once per process.
#pragma once

#include <cstdio>

#include "launcher/cmd/vylauncher/config.h"

namespace vy::app {

// 0 when the window was closed or the game started; 3 when the trust store or the engine could
// not be made (one line on err, no window); 1 when there is no display to open a window on.
[[nodiscard]] int runGUI(const Config& config, std::FILE* err = stderr);

}  // namespace vy::app
