#include <algorithm>

#include <fmt/format.h>

#include "launcher/core/engine/engine.h"
#include "launcher/core/release/paths.h"
#include "launcher/core/store/install.h"
#include "launcher/core/store/measure.h"
#include "launcher/core/store/paths.h"

namespace vy::core {

Status Engine::Repair(const Release& release, std::string_view path) {
  const auto file =
      std::find_if(release.Files.begin(), release.Files.end(), [&](const File& f) { return slashEqual(f.Path, path); });
  if (file == release.Files.end()) return fail(errorf("{} is not in the release", path));
  if (Result<std::int64_t> n = installWithRetry(cfg_.InstallRoot, *file, *client_, env_); !n) return fail(n.error());
  // Measured where it is stored, which for the settings defaults is the launcher's folder.
  const Measurement m = measure(filePath(cfg_.InstallRoot, file->Path), *file);
  if (!m) return fail(m.error());
  if (*m != FileOK) return fail(errorf("{}: still wrong after repair", file->Path));
  return {};
}

}  // namespace vy::core
