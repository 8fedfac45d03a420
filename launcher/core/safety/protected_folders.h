// The folders that are never used as the game folder themselves: temporary, home and user
// folders, system folders and the XDG user folders. Thread-safe (reads files only).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "launcher/core/safety/folder_env.h"

namespace vy::core {

// The absolute folders named by $XDG_CONFIG_HOME/user-dirs.dirs (default ~/.config), in
// file order, with "$HOME" replaced by home. A missing or unreadable file gives none.
[[nodiscard]] std::vector<std::string> xdgUserDirs(std::string_view home);
[[nodiscard]] std::vector<std::string> xdgUserDirs(std::string_view home, std::string_view xdgConfigHome);

// The fixed system folders, then the home's media and application folders and the XDG
// user folders (when the home folder is known).
[[nodiscard]] std::vector<std::string> protectedSystemFolders();
[[nodiscard]] std::vector<std::string> protectedSystemFolders(const FolderEnv& env);

// $TMPDIR (or /tmp), the home folder with its desktop, downloads and documents folders,
// then protectedSystemFolders. May name a folder twice.
[[nodiscard]] std::vector<std::string> ProtectedFolders();
[[nodiscard]] std::vector<std::string> ProtectedFolders(const FolderEnv& env);

}  // namespace vy::core
