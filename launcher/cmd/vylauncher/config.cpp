/*
 * Hands the engine only the settings it needs: the title, page links and console lock wait stay
 * behind in the launcher's own Config.
 */
#include "launcher/cmd/vylauncher/config.h"

#include <filesystem>

namespace vy::app {

core::Config engineConfig(const Config& c) {
  core::Config e;
  e.InstallRoot = c.InstallRoot;
  e.Product = c.Product;
  e.AssetURL = c.AssetURL;
  e.MirrorURLs = c.MirrorURLs;
  e.Channel = c.Channel;
  e.ContentChannel = c.ContentChannel;
  e.StatePath = (std::filesystem::path(c.InstallRoot) / ".vylauncher" / "state.json").string();
  return e;
}

}  // namespace vy::app
