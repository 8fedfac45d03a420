// The user's home folder as the platform reports it. Thread-safe.
#pragma once

#include <string>

#include "launcher/core/errors/error.h"

namespace vy::core {

// $HOME when set and not empty, otherwise the home folder of the user database entry of
// the real user id; an error when neither names one.
[[nodiscard]] Result<std::string> homeDir();

}  // namespace vy::core
