// The folder that holds a "/"-separated local path, by text alone. Pure; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace vy::core {

// path without its last element and the slashes before it: "/" for "/" and "/a", "." for a
// bare name or an empty path; trailing slashes do not count as an element.
[[nodiscard]] std::string parentFolder(std::string_view path);

}  // namespace vy::core
