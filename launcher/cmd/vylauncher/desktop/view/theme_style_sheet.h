// Turns a theme into the Qt style sheet that the window's buttons and labels are drawn with.
// Widgets opt in through the "importance" property ("subtle" or "prominent"). Pure function.
#pragma once

#include <QString>

#include "launcher/cmd/vylauncher/desktop/view/desktop_theme.h"

namespace vy::app {

inline constexpr const char* kImportance = "importance";

QString themeStyleSheet(const desktopTheme& theme, themeVariant variant);

}  // namespace vy::app
