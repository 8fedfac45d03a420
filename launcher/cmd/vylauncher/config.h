// The launcher's compiled-in configuration and its conversion into the engine's.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "launcher/core/engine/engine_config.h"

namespace vy::app {

struct Config {
  std::string Product;
  std::string AssetURL;
  std::vector<std::string> MirrorURLs;
  std::string Channel;
  std::string ContentChannel;
  std::string Title;
  std::string WebsiteURL;
  std::string NewsURL;
  std::string DiscordURL;
  std::string RankingsURL;
  std::string InstallRoot;
  // How long the console waits for another launcher that holds the game folder before it
  // gives up; the window waits until it is closed. Not part of the JSON form (config_json.h).
  std::chrono::milliseconds ConsoleLockWait{std::chrono::seconds(60)};
  // A PEM file of certificate authorities trusted besides the system's: set only in test and
  // benchmark builds, whose loopback HTTPS servers have certificates of a CA of their own.
  // Empty in every shipped build. Not part of the JSON form either.
  std::string ExtraCAFile;
  // The certificate authorities file of the application bundle the launcher runs from, trusted
  // instead of the system's store (bundle_resources.h); set by start-up. Not part of the JSON form.
  std::string BundledCAFile;
};

// The built-in value, with this build's channel and asset URLs. Never changed: callers copy it.
[[nodiscard]] const Config& builtinConfig();

// Field by field; StatePath is <root>/.vylauncher/state.json, ContentCache and Timeout stay empty.
[[nodiscard]] core::Config engineConfig(const Config& c);

}  // namespace vy::app
