// What the user sees for a failed command, and the console's exit status for it.
#pragma once

#include <string>

#include "launcher/cmd/vylauncher/exit_status.h"
#include "launcher/core/errors/error.h"

namespace vy::app {

// The explanatory text for an error, chosen by its kinds; "Error: <text>" for anything else.
[[nodiscard]] std::string reportErrText(const core::Error& err);
// Unusable folder, refused release or launcher too old by the error's kinds; failure otherwise.
[[nodiscard]] ExitStatus exitCodeFor(const core::Error& err);

}  // namespace vy::app
