// Deleting texture files that the new release replaced by its own formats: stray ".ozd"
// files and ".ozj"/".ozt" files whose ".jpg.ozd"/".tga.ozd" twin is in place. No shared state.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "launcher/core/release/release.h"
#include "launcher/core/safety/dropped_files.h"
#include "launcher/core/store/folder_scan.h"

namespace vy::core {

// The most candidates deleted that the previous release did not ship.
inline constexpr int kMaxUnshippedSuperseded = 20;

// The lower-cased path with ".ozj" replaced by ".jpg.ozd" or ".ozt" by ".tga.ozd"; empty
// for any other extension.
[[nodiscard]] std::string ozdTwin(std::string_view path);

// Looks only at the files directly inside the folders that hold files of next (never
// .vylauncher). Removed paths are the folder as next writes it, "/", and the name on disk.
// More than kMaxUnshippedSuperseded candidates that previous did not ship delete nothing
// (ErrTooManyForeign); so does a missing marker (ErrNotInstall). scan: a walk of root taken
// since the folder last changed, whose listings stand in for listing the folders again.
[[nodiscard]] Removal RemoveSuperseded(const std::string& root, std::string_view product, std::string_view channel,
                                       const Release& next, const std::optional<Release>& previous,
                                       const folderScan* scan = nullptr);

}  // namespace vy::core
