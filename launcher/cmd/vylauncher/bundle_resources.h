// What a macOS application bundle carries beside the launcher's executable. Reads the file
// system only; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace vy::app {

// The name of the certificate authorities file in a bundle's Contents/Resources.
inline constexpr std::string_view kBundledCAName = "cacert.pem";

// <name>.app/Contents/Resources/cacert.pem when executable is <name>.app/Contents/MacOS/<file>
// (letter case aside) and that file exists: players' Macs have no OpenSSL CA file, so the bundle
// brings its own. Empty otherwise, and then the system's store serves.
[[nodiscard]] std::string bundledCAFile(std::string_view executable);

}  // namespace vy::app
