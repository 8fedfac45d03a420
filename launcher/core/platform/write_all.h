// Every byte of a buffer written to an open descriptor, through interrupted and short writes:
// the one write loop of the launcher. Thread-safe: touches only the descriptor it is given.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "launcher/core/errors/error.h"

namespace vy::core {

// bytes written at fd's offset; "write <path>: <reason>" on failure (EIO when the system
// writes nothing and reports no error, which would otherwise spin).
[[nodiscard]] Status writeAll(int fd, std::span<const std::uint8_t> bytes, const std::string& path);
[[nodiscard]] Status writeAll(int fd, std::string_view bytes, const std::string& path);

}  // namespace vy::core
