// What the user sees for a failed command, and the console's exit status for it.
#pragma once

#include <string>

#include "launcher/core/errors/error.h"

namespace vy::app {

// The explanatory text for an error, chosen by its kinds; "Error: <text>" for anything else.
[[nodiscard]] std::string reportErrText(const core::Error& err);
// 4 unusable folder, 6 refused release, 7 launcher too old, 1 otherwise.
[[nodiscard]] int exitCodeFor(const core::Error& err);

}  // namespace vy::app
