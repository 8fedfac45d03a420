// The detail line while an update plans and downloads: each piece of it in a function of its
// own, so that more figures can join the line one at a time. Pure; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "launcher/cmd/vylauncher/desktop/desktop_state.h"
#include "launcher/core/store/plan.h"

namespace vy::app {

// The saving a plan promises: what it must fetch of the bytes it installs.
[[nodiscard]] fetchSaving savingOf(const core::Plan& plan);

// "6.5 MB of 96.0 MB to fetch"; empty when nothing is saved.
[[nodiscard]] std::string savingText(const fetchSaving& saving);

// The plan's line: "2 file(s) queued  •  1.5 KB", with the saving told when there is one, or
// the up-to-date text when nothing is to be downloaded.
[[nodiscard]] std::string planDetail(const core::Plan& plan);

// "Updating 1 of 2  •  data/big.pak" ("Repairing" for the repair), and "  •  " with the saving
// when there is one.
[[nodiscard]] std::string fileDetail(int index, int count, std::string_view path, const fetchSaving& saving,
                                     updateKind kind = updateKind::Update);

}  // namespace vy::app
