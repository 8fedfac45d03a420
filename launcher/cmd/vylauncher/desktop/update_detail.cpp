#include "launcher/cmd/vylauncher/desktop/update_detail.h"

#include <fmt/format.h>

#include "launcher/cmd/vylauncher/desktop/desktop_text.h"
#include "launcher/core/engine/human_bytes.h"

namespace vy::app {

std::string updateDetail(const core::EngineResult& result, std::string_view installRoot) {
  std::string out = result.UpToDate ? std::string("Your realm client is already up to date.")
                                    : fmt::format("Updated {} file(s)  \u2022  {}", result.Updated,
                                                  core::humanBytes(result.BytesMoved));
  if (!result.Quarantined.empty()) {
    out += fmt::format("  \u2022  moved {} file(s) that are not part of the game to .vylauncher\\quarantine",
                       result.Quarantined.size());
  }
  if (result.Expired) out += "  \u2022  this release is past its renewal date; the realm may be out of date";
  out += fmt::format("  \u2022  game folder: {}", installRoot);
  return out;
}

std::string releaseNotesFooter(std::string_view version) {
  // A cut inside a multi-byte character would put a broken byte on the card.
  return fmt::format("CLIENT BUILD  {}", upperCase(cutWhole(version, 16)));
}

}  // namespace vy::app
