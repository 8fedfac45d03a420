// The texts of a finished update: the detail line and the release notes card's footer. Pure;
// thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "launcher/cmd/vylauncher/desktop/desktop_state.h"
#include "launcher/core/engine/engine.h"

namespace vy::app {

// What came over the network when that differs from what was installed ("6.5 MB
// downloaded", "nothing downloaded"), else what was installed ("96.0 MB").
[[nodiscard]] std::string transferText(const core::EngineResult& result);

// What the update did, any warnings of the result, and where the game folder is.
[[nodiscard]] std::string updateDetail(const core::EngineResult& result, std::string_view installRoot,
                                       updateKind kind = updateKind::Update);

// "CLIENT BUILD  " and the release's version, cut to at most 16 bytes of whole characters
// and put in capitals.
[[nodiscard]] std::string releaseNotesFooter(std::string_view version);

}  // namespace vy::app
