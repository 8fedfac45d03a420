#include <fmt/format.h>

#include "launcher/core/engine/update_steps.h"
#include "launcher/core/safety/dropped_files.h"
#include "launcher/core/safety/settings_defaults.h"
#include "launcher/core/safety/superseded_files.h"
#include "launcher/core/store/delta_download.h"

namespace vy::core {

void cleanUp(const Config& cfg, const Release& release, const std::optional<Release>& previous, Environment& env,
             Progress& progress) {
  const std::string& root = cfg.InstallRoot;
  const Removal textures = RemoveSuperseded(root, cfg.Product, cfg.Channel, release, previous);
  if (!textures.Removed.empty()) {
    progress.Message(fmt::format("removed {} texture file(s) the release replaced", textures.Removed.size()));
  }
  if (textures.Err) {
    progress.Message("warning: could not remove every replaced texture file: " + textures.Err->text());
  }

  const Removal dropped = RemoveDropped(root, cfg.Product, cfg.Channel, previous, release, env);
  if (!dropped.Removed.empty()) {
    progress.Message(fmt::format("removed {} file(s) the game no longer uses", dropped.Removed.size()));
  }
  for (const std::string& note : dropped.Notes) progress.Message(note);
  if (dropped.Err) {
    progress.Message("warning: could not remove every file the game no longer uses: " + dropped.Err->text());
  }

  // Every file is in place: no piece assembly is wanted any more.
  if (Status s = removePartials(root, {}); !s) {
    progress.Message("warning: could not remove every unfinished piece download: " + s.error().text());
  }

  const SettingsMerge settings = ApplySettingsDefaults(root, release);
  if (settings.Err) {
    progress.Message("warning: could not update config.ini with the new default settings: " + settings.Err->text());
  } else if (!settings.Labels.empty()) {
    progress.Message(fmt::format("config.ini: {} new setting(s) with their defaults", settings.Labels.size()));
  }
}

}  // namespace vy::core
