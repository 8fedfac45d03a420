// The built-in configuration. Kept apart from the rest of the configuration code so that a
// launcher build with other endpoints links its own copy of this file in place of this one.
#include <string_view>

#include "launcher/cmd/vylauncher/config.h"

// Builds for tests that wait for a held game folder shorten this.
#ifndef VY_CONSOLE_LOCK_WAIT_MS
#define VY_CONSOLE_LOCK_WAIT_MS 60000
#endif
// Only builds for loopback HTTPS tests set this.
#ifndef VY_EXTRA_CA_FILE
#define VY_EXTRA_CA_FILE ""
#endif

namespace vy::app {
namespace {

std::vector<std::string> splitList(std::string_view list) {
  std::vector<std::string> out;
  while (!list.empty()) {
    const auto semi = list.find(';');
    const auto item = list.substr(0, semi);
    if (!item.empty()) out.emplace_back(item);
    if (semi == std::string_view::npos) break;
    list.remove_prefix(semi + 1);
  }
  return out;
}

}  // namespace

const Config& builtinConfig() {
  static const Config config{
      .Product = "BrimwalVy",
      .AssetURL = VY_ASSET_URL,
      .MirrorURLs = splitList(VY_MIRROR_URLS),
      .Channel = VY_CHANNEL,
      .ContentChannel = "launcher-pc",
      .Title = "Brimwal Launcher",
      .WebsiteURL = "",
      .NewsURL = "",
      .DiscordURL = "",
      .RankingsURL = "",
      .InstallRoot = "",
      .ConsoleLockWait = std::chrono::milliseconds(VY_CONSOLE_LOCK_WAIT_MS),
      .ExtraCAFile = VY_EXTRA_CA_FILE,
      .BundledCAFile = "",
  };
  return config;
}

}  // namespace vy::app
