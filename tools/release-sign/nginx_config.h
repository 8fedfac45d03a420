// The nginx server block that serves a published folder (see publish.h). Pure; thread-safe.
#pragma once

#include <string>

#include "launcher/core/errors/error.h"

namespace vy::sign {

// root must be an absolute path; listen is what nginx's listen directive takes ("80",
// "127.0.0.1:8080", "[::]:80"). Texts that nginx would read as more than one value are refused.
[[nodiscard]] core::Result<std::string> nginxServerBlock(const std::string& root, const std::string& listen);

}  // namespace vy::sign
