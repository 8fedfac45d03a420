// Plain HTTP(S) reads of a published tree by its public base URL, as launchers see it: GET with a
// limit and HEAD. Used by `status` on an https:// target. Thread-safe: a handle per call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "launcher/core/errors/error.h"

namespace vy::sign {

// The body at url (at most limit bytes), or none for a 404.
[[nodiscard]] core::Result<std::optional<std::string>> httpGet(const std::string& url, std::int64_t limit);
// The size of what is at url, or none for a 404.
[[nodiscard]] core::Result<std::optional<std::int64_t>> httpHead(const std::string& url);

}  // namespace vy::sign
