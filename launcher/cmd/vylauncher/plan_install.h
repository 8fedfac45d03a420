// The start-up folder choice for the launcher's configuration: where the game lives and
// whether to hand over to a launcher copy there. Call once, on the start-up thread.
#pragma once

#include "launcher/cmd/vylauncher/config.h"
#include "launcher/core/errors/error.h"
#include "launcher/core/platform/environment.h"
#include "launcher/core/release/trust.h"
#include "launcher/core/safety/install_plan.h"

namespace vy::app {

// The running executable as env reports it, this platform and the folders of the process's
// environment variables; trust may be null.
[[nodiscard]] core::Result<core::InstallPlan> planInstall(const Config& config, const core::Trust* trust,
                                                          core::Environment& env);

}  // namespace vy::app
