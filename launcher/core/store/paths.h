// Where release paths and the launcher's fixed names live under the install root. Pure.
#pragma once

#include <string>
#include <string_view>

namespace vy::core {

// The launcher's own folder inside the game folder and its fixed names.
inline constexpr std::string_view kLauncherDir = ".vylauncher";
inline constexpr std::string_view kInstallMarkerName = ".vylauncher/install.json";
inline constexpr std::string_view kStateName = ".vylauncher/state.json";
inline constexpr std::string_view kHashCacheName = ".vylauncher/hashes.json";
inline constexpr std::string_view kSavedReleaseName = ".vylauncher/release.json";
inline constexpr std::string_view kContentCacheName = ".vylauncher/content.json";
// The last key document accepted from the realm, exactly as served, verified again on every load.
inline constexpr std::string_view kKeysCacheName = ".vylauncher/keys.json";
// Beside the content cache, wherever that is configured (.vylauncher/content-assets by default).
inline constexpr std::string_view kContentAssetsFolder = "content-assets";
inline constexpr std::string_view kLaunchTokenName = ".vylauncher/launch-token";
inline constexpr std::string_view kSettingsDefaultsName = ".vylauncher/defaults/config.ini";
inline constexpr std::string_view kQuarantineName = ".vylauncher/quarantine";
// Held by an update or a launch for its length; never removed.
inline constexpr std::string_view kFolderLockName = ".vylauncher/lock";

// cleanRel of rel joined under root, cleaned. Does not keep the result inside root: paths
// from signed documents must pass isCleanRel first.
[[nodiscard]] std::string joinInstall(std::string_view root, std::string_view rel);
// Whether a release path is the top-level "config.ini" (any case).
[[nodiscard]] bool isSettingsDefaults(std::string_view releasePath);
// Where a release file lives on disk: the settings defaults under .vylauncher/defaults.
[[nodiscard]] std::string filePath(std::string_view root, std::string_view releasePath);

}  // namespace vy::core
