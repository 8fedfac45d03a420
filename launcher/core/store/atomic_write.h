// Replacement of small files as a whole. Thread-safe for distinct paths.
#pragma once

#include <string>
#include <string_view>

#include <sys/types.h>

#include "launcher/core/errors/error.h"

namespace vy::core {

// Writes bytes through path + ".tmp" and renames it over path; the file always ends with
// exactly the given permission. Errors are the failing file operation's own.
[[nodiscard]] Status writeAtomic(const std::string& path, std::string_view bytes, mode_t permission);

}  // namespace vy::core
