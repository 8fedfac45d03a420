#include "launcher/cmd/vylauncher/desktop/update_detail.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>

#include "launcher/cmd/vylauncher/desktop/desktop_text.h"
#include "launcher/core/engine/human_bytes.h"

namespace vy::app {
namespace {

// The repair names what it replaced, up to a few paths: the rest only by their number.
constexpr std::size_t kNamedRepairs = 3;

std::string repairedText(const core::EngineResult& result) {
  if (result.UpToDate) return "Repair finished: every file matches the signed release.";
  std::string names;
  std::size_t listed = 0;
  if (result.Plan) {
    const std::vector<core::File>& files = result.Plan->Download;
    listed = std::min(files.size(), kNamedRepairs);
    for (std::size_t i = 0; i < listed; ++i) names += (i == 0 ? ": " : ", ") + files[i].Path;
    if (files.size() > listed) names += fmt::format(" and {} more", files.size() - listed);
  }
  return fmt::format("Repaired {} file(s){}  \u2022  {}", result.Updated, names, transferText(result));
}

}  // namespace

std::string transferText(const core::EngineResult& result) {
  // Files found in the folder under other names cost no download at all.
  if (result.BytesFetched == 0 && result.BytesMoved > 0) return "nothing downloaded";
  if (result.BytesFetched != result.BytesMoved) return core::humanBytes(result.BytesFetched) + " downloaded";
  return core::humanBytes(result.BytesMoved);
}

std::string updateDetail(const core::EngineResult& result, std::string_view installRoot, updateKind kind) {
  std::string out;
  if (kind == updateKind::Repair) {
    out = repairedText(result);
  } else {
    out = result.UpToDate ? std::string("Your realm client is already up to date.")
                          : fmt::format("Updated {} file(s)  \u2022  {}", result.Updated, transferText(result));
  }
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
