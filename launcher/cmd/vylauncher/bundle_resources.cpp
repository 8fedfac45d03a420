#include "launcher/cmd/vylauncher/bundle_resources.h"

#include <sys/stat.h>

#include <filesystem>

#include "launcher/core/release/paths.h"

namespace vy::app {

std::string bundledCAFile(std::string_view executable) {
  const std::filesystem::path exe = std::filesystem::path(executable).lexically_normal();
  const std::filesystem::path macos = exe.parent_path();
  const std::filesystem::path contents = macos.parent_path();
  const std::filesystem::path app = contents.parent_path();
  if (core::foldCase(macos.filename().string()) != "macos" ||
      core::foldCase(contents.filename().string()) != "contents" ||
      !core::foldCase(app.filename().string()).ends_with(".app")) {
    return {};
  }
  const std::string ca = (contents / "Resources" / kBundledCAName).string();
  struct stat st {};
  if (::stat(ca.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  return ca;
}

}  // namespace vy::app
