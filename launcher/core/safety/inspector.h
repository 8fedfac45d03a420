// Judging a candidate game folder before it is chosen: absent, empty but for leftovers,
// the game's own, or occupied. An Inspector only reads; Inspect is thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/core/release/install_id.h"
#include "launcher/core/release/trust.h"

namespace vy::core {

// Fixed values, in this order.
enum FolderVerdict : std::uint8_t {
  FolderOccupied = 0,  // holds something that is neither the game's nor a leftover, or cannot be listed
  FolderAbsent = 1,    // does not exist
  FolderEmpty = 2,     // holds nothing but leftovers
  FolderGame = 3,      // the marker matches, or a verified saved release explains every entry
};

// Name patterns of files the game makes in its own folder.
[[nodiscard]] const std::vector<std::string>& gameMadeNames();

struct Inspector {
  InstallID ID;
  const ::vy::core::Trust* Trust = nullptr;  // none: no saved release is consulted
  std::vector<std::string> LauncherNames;
  std::vector<std::string> GameMade;

  [[nodiscard]] FolderVerdict Inspect(const std::string& folder) const;
};

// Names that never make a folder occupied: the launcher's own names (any case), the
// system's clutter files and the launcher's folder.
[[nodiscard]] bool isLeftover(std::string_view name, const std::vector<std::string>& launcherNames);
// Whether the lower-cased name matches one lower-cased pattern as a whole; a malformed
// pattern matches nothing.
[[nodiscard]] bool matchesAny(std::string_view name, const std::vector<std::string>& patterns);

}  // namespace vy::core
