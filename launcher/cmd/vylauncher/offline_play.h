// The words both front ends use when the game starts offline, from the installed release.
#pragma once

#include <string>

#include "launcher/core/release/release.h"

namespace vy::app {

// "version 1.4.2 (release #7)", or "release #7" for a release without a version text.
[[nodiscard]] std::string installedVersionName(const core::Release& release);

// The console's line between the update's error and the launch.
[[nodiscard]] std::string offlineStartLine(const core::Release& release);

}  // namespace vy::app
