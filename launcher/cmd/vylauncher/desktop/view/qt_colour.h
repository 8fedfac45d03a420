// Colour conversion between the window's plain colour values and Qt. Pure functions.
#pragma once

#include <QColor>

#include "launcher/cmd/vylauncher/desktop/desktop_frame.h"

namespace vy::app {

inline QColor qtColour(rgba c) { return QColor(c.R, c.G, c.B, c.A); }

}  // namespace vy::app
