// The engine's configuration. A value type.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "launcher/core/release/install_id.h"

namespace vy::core {

struct Config {
  std::string InstallRoot;  // absolute; required
  std::string Product;
  std::string AssetURL;
  std::vector<std::string> MirrorURLs;
  std::string Channel;
  std::string ContentChannel;            // empty: no launcher content
  std::string StatePath;                 // empty: .vylauncher/state.json under the root
  std::string ContentCache;              // empty: .vylauncher/content.json under the root
  std::chrono::milliseconds Timeout{0};  // per request, body included; zero: 60 s
  // How long Update and Launch wait while another launcher holds the game folder; empty:
  // until cancelled.
  std::optional<std::chrono::milliseconds> LockWait;

  [[nodiscard]] InstallID ID() const { return {Product, Channel}; }
};

}  // namespace vy::core
