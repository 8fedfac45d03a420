#include <fmt/format.h>

#include "launcher/core/engine/update_steps.h"
#include "launcher/core/errors/kinds.h"
#include "launcher/core/errors/quote.h"
#include "launcher/core/safety/foreign_files.h"
#include "launcher/core/safety/quarantine.h"
#include "launcher/core/store/measure.h"

namespace vy::core {

Status checkInstalled(const Config& cfg, const Release& release, Environment& env, Progress& progress,
                      EngineResult& result, const folderScan* scan) {
  const std::string& root = cfg.InstallRoot;
  Result<std::vector<File>> differing = VerifyCritical(root, release);
  if (!differing) return fail(differing.error());
  if (!differing->empty()) {
    std::vector<std::string> paths;
    for (const File& f : *differing) paths.push_back(f.Path);
    return fail(wrap(ErrTampered, listText(paths)));
  }

  Result<std::vector<std::string>> foreign = FindForeign(root, cfg.Product, cfg.Channel, release, env, scan);
  if (!foreign) return fail(prefixed("could not check the game folder", foreign.error()));
  if (foreign->empty()) return {};
  QuarantineResult moved = Quarantine(root, cfg.Product, cfg.Channel, *foreign, env);
  if (moved.Err) return fail(*moved.Err);
  result.Quarantined = *foreign;
  result.QuarantineDir = moved.Folder;
  progress.Message(fmt::format("moved {} file(s) that are not part of the game to {}: {}", foreign->size(),
                               moved.Folder, listText(*foreign)));
  return {};
}

}  // namespace vy::core
