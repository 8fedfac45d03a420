// Byte counts as the engine's messages print them. Pure; thread-safe.
#pragma once

#include <cstdint>
#include <string>

namespace vy::core {

// "%d B" below 1024, else one decimal with K, M, G or T; the unit is chosen on the integer
// quotient, so 1048575 prints as "1024.0 KB".
[[nodiscard]] std::string humanBytes(std::int64_t n);

// The download of a plan that found part of it in the folder: "downloading 3.1 MB of
// 2.0 GB; the rest is already on this computer", or with nothing to fetch "nothing to
// download: 2.0 GB is already on this computer".
[[nodiscard]] std::string fetchText(std::int64_t toFetch, std::int64_t total);

}  // namespace vy::core
