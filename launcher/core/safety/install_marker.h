// The install marker: the file in the launcher's folder that makes a folder the game's
// install. Reading is thread-safe; the marker is written only at start-up.
#pragma once

#include <string>
#include <string_view>

#include "launcher/core/errors/error.h"

namespace vy::core {

// The indented JSON of the install identity, without a newline at the end.
[[nodiscard]] std::string encodeInstallMarker(std::string_view product, std::string_view channel);

// Writes .vylauncher/install.json (0644), creating the folders; the write's error unchanged.
[[nodiscard]] Status MarkInstall(const std::string& folder, std::string_view product, std::string_view channel);

// Whether the folder's marker names exactly this product and this channel (slashEqual).
// Any problem reading or decoding the marker means no.
[[nodiscard]] bool IsInstall(const std::string& folder, std::string_view product, std::string_view channel);

// ErrNotInstall followed by the folder as passed, unless IsInstall holds.
[[nodiscard]] Status requireInstall(const std::string& folder, std::string_view product, std::string_view channel);

}  // namespace vy::core
