// The steps of an update after planning, each on its own so that Update reads as the
// pipeline it is. All run on the updating thread.
#pragma once

#include <optional>
#include <stop_token>
#include <string>

#include "launcher/core/engine/engine.h"
#include "launcher/core/engine/engine_config.h"
#include "launcher/core/errors/error.h"
#include "launcher/core/platform/environment.h"
#include "launcher/core/release/release.h"
#include "launcher/core/source/fetcher.h"
#include "launcher/core/store/folder_scan.h"
#include "launcher/core/store/progress.h"

namespace vy::core {

// Installs the plan's download list in order, counting into result, with the hash cache
// saved on every way out. Cancellation is looked at before each file and ends the
// downloads in flight at once (ErrCancelled); an installation error ends it, and the files
// installed before stay. slots: downloads at once; 0 for the build's VY_DOWNLOAD_SLOTS, or
// VY_MULTIPLEXED_SLOTS while the source's server speaks HTTP/2.
[[nodiscard]] Status installDownloads(const std::string& root, const Plan& plan, fetcher& source, Environment& env,
                                      std::stop_token stop, Progress& progress, EngineResult& result, int slots = 0);

// The critical files must match (ErrTampered with their paths); foreign executables are
// moved aside and recorded in result. scan: a walk of the folder as it is now, searched
// instead of walking again.
[[nodiscard]] Status checkInstalled(const Config& cfg, const Release& release, Environment& env, Progress& progress,
                                    EngineResult& result, const folderScan* scan = nullptr);

// Removes replaced textures and dropped files against previous (never the running
// executable) and merges new default settings; failures only warn. scan as for checkInstalled.
void cleanUp(const Config& cfg, const Release& release, const std::optional<Release>& previous, Environment& env,
             Progress& progress, const folderScan* scan = nullptr);

}  // namespace vy::core
